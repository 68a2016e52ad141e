// One screenshot as the program pays for it while it holds the monitor lock: capture,
// convert, encode and write inside a long-running process, on Xvfb at 1920x1080 and
// 3840x2160, with a game-like and a desktop-like picture on screen. Beside it, in the same
// run, the whole-process tools a person would otherwise use: scrot and ffmpeg's x11grab.
// Then the encoder settings this program could choose, on the same frames.
//
//   build/dev/bench/quorvane_bench_screenshot [runs]      (default 15; see bench/README.md)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/png_encode.hpp"
#include "platform/durable_file.hpp"
#include "screenshot_capturer.hpp"
#include "x_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

// Draws synthetic pictures, shows them full screen on a private X server and times how long
// screenshots of them take. For each screen size and scene, bench_size starts a server, puts the
// picture up through show, then measures the program's whole capture, its separate phases and the
// outside tools. The last frame grabbed in the phase loop is then fed to each encoder setting and
// to libpng, so those rows compare the same pixels. Results go to standard output as Markdown
// tables, with medians taken over wall-clock milliseconds.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's order is kept. An even count averages the two middle values:
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. The list must not be empty, since n / 2 - 1 would wrap
// around for n = 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// User plus system time of the whole process, summed over its threads. Only differences between
// two calls mean anything here, and with two busy threads a difference can exceed the elapsed
// time.
double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
           usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

// --- pictures -------------------------------------------------------------------------------

using Rgb = std::vector<std::uint8_t>;  // 3 bytes a pixel

// Hashes a grid point and a seed to a repeatable value from 0 to 1. The unsigned arithmetic wraps
// by definition, so large or negative coordinates are fine, and no table of random values has to
// be stored.
float lattice(int x, int y, std::uint32_t seed) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^
                      static_cast<std::uint32_t>(y) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<float>(h & 0xFFFF) / 65535.0f;
}

// Blends the four lattice values around the point, so the result stays within 0 to 1. The weight
// 3f² - 2f³ is flat at both ends, which hides the cell borders: a point a quarter of the way
// across gets weight 0.0625 * 2.5 = 0.156 instead of 0.25.
float value_noise(float x, float y, std::uint32_t seed) {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const float fx = x - x0, fy = y - y0;
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const float top = lattice(x0, y0, seed) * (1 - sx) + lattice(x0 + 1, y0, seed) * sx;
    const float bottom = lattice(x0, y0 + 1, seed) * (1 - sx) + lattice(x0 + 1, y0 + 1, seed) * sx;
    return top * (1 - sy) + bottom * sy;
}

// A rendered 3D scene stand-in: sky gradient, textured terrain of several octaves, per-pixel
// grain as shading and compression leave it, and a few flat HUD boxes.
Rgb game_frame(int width, int height) {
    Rgb rgb(std::size_t(width) * height * 3);
    // The fixed seed gives each call the same grain sequence, so runs at the same size encode
    // comparable pictures.
    std::mt19937 grain(42);
    std::uniform_int_distribution<int> jitter(-6, 6);
    // Maps pixels to a 1920-wide reference, so a wider screen shows the same scene sampled more
    // finely. At 3840 the scale is 0.5, and x = 3000 reads the noise at u = 1500.
    const float scale = 1920.0f / width;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float u = x * scale, v = y * scale;
            // The amplitudes 1/2, 1/4 down to 1/64 add up to 0.984, so n stays below 1. The cells
            // shrink from 180 reference pixels to about 4.4 in the sixth octave.
            float n = 0, amplitude = 0.5f, frequency = 1 / 180.0f;
            for (int octave = 0; octave < 6; ++octave) {
                n += amplitude * value_noise(u * frequency, v * frequency, 7 + octave);
                amplitude *= 0.5f;
                frequency *= 2.1f;
            }
            // The skyline depends on x alone and wavers by up to 30 reference pixels around 42% of
            // the height. Dividing by scale turns that back into real pixels: up to 30 at a width
            // of 1920, up to 60 at 3840.
            const float horizon = 0.42f * height + 60 * (value_noise(u / 300, 0, 3) - 0.5f) / scale;
            float r, g, b;
            if (y < horizon) {
                const float t = y / horizon;
                r = 90 + 80 * t + 30 * n;
                g = 140 + 60 * t + 30 * n;
                b = 220 - 20 * t + 20 * n;
            } else {
                const float light = 0.55f + 0.6f * (n - 0.5f) + 0.25f * std::sin(u / 37 + 5 * n);
                r = 120 * light + 60 * n;
                g = 110 * light + 40 * n;
                b = 70 * light + 20 * n;
            }
            std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
            const float values[] = {r, g, b};
            // Each channel draws its own jitter. The clamp has to come before the cast, because
            // converting an out-of-range float to an 8-bit integer is undefined.
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>(std::clamp(values[c] + jitter(grain), 0.f, 255.f));
        }
    }
    // HUD: health bar, minimap frame, ammo counter boxes.
    auto box = [&](int x0, int y0, int w, int h, std::array<std::uint8_t, 3> c) {
        // Clips at the right and bottom edges only, so callers must pass corners that are not
        // negative.
        for (int y = y0; y < std::min(height, y0 + h); ++y)
            for (int x = x0; x < std::min(width, x0 + w); ++x)
                std::copy(c.begin(), c.end(), &rgb[(std::size_t(y) * width + x) * 3]);
    };
    // The boxes scale with the screen: at 1920x1080 a unit is 12 pixels, and the first box is
    // 480x36 with its corner at (48, 960). They are drawn after the grain, so their areas stay
    // perfectly flat.
    const int unit = width / 160;
    box(4 * unit, height - 10 * unit, 40 * unit, 3 * unit, {200, 30, 30});
    box(width - 34 * unit, 4 * unit, 30 * unit, 30 * unit, {20, 20, 20});
    box(width - 30 * unit, height - 12 * unit, 24 * unit, 7 * unit, {240, 240, 240});
    return rgb;
}

// A desktop: wallpaper gradient, a taskbar, windows with title bars, and lines of "text" made
// of a small set of glyphs that repeat, as real text does.
Rgb desktop_frame(int width, int height) {
    Rgb rgb(std::size_t(width) * height * 3);
    // Drops pixels outside the frame on all four sides, so box and text can run over an edge
    // without checks of their own.
    auto put = [&](int x, int y, std::array<std::uint8_t, 3> c) {
        if (x >= 0 && y >= 0 && x < width && y < height)
            std::copy(c.begin(), c.end(), &rgb[(std::size_t(y) * width + x) * 3]);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            put(x, y,
                {static_cast<std::uint8_t>(30 + 40 * y / height), 60,
                 static_cast<std::uint8_t>(110 + 60 * x / width)});
    auto box = [&](int x0, int y0, int w, int h, std::array<std::uint8_t, 3> c) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                put(x, y, c);
    };
    // Seeded once for both the glyph shapes and the text. Any added or removed draw shifts every
    // later choice and so changes the picture.
    std::mt19937 random(7);
    std::vector<std::array<std::uint8_t, 7>> glyphs(60);  // 5x7 bitmaps
    for (auto& glyph : glyphs)
        for (auto& row : glyph)
            row = static_cast<std::uint8_t>(random() & 0x1F);
    // 1 at 1920 and 2 at 3840. The division truncates, so the lower bound keeps narrow screens
    // from getting a scale of 0, which would stop text from ever advancing x.
    const int s = std::max(1, width / 1920);  // text scale with the screen
    auto text = [&](int x0, int y0, int w, int lines) {
        for (int line = 0; line < lines; ++line) {
            int x = x0;
            // Each line gets a random length between 50% and 99% of w, leaving a ragged right
            // edge.
            const int end = x0 + static_cast<int>(w * (0.5 + (random() % 50) / 100.0));
            while (x < end) {
                const auto& glyph = glyphs[random() % glyphs.size()];
                // Bit gx of row gy is one dot, drawn as a square of s by s pixels. The shift binds
                // tighter than the mask, so the test reads (glyph[gy] >> gx) & 1.
                for (int gy = 0; gy < 7; ++gy)
                    for (int gx = 0; gx < 5; ++gx)
                        if (glyph[gy] >> gx & 1)
                            box(x + gx * s, y0 + line * 12 * s + gy * s, s, s, {30, 30, 30});
                // A glyph is 5 dots wide, so a step of 6 leaves a gap of one dot. When the draw is
                // a multiple of 7, about one time in seven, the step is 12 and looks like a space
                // between words.
                x += (random() % 7 ? 6 : 12) * s;
            }
        }
    };
    const int W = width, H = height;
    box(0, H - 40 * s, W, 40 * s, {40, 40, 46});
    struct Win {
        double x, y, w, h;
    };
    // Positions and sizes are fractions of the screen, and a later window paints over an earlier
    // one. At 1920x1080 the first lands at (96, 64) with a size of 960x648.
    for (const Win win :
         {Win{0.05, 0.06, 0.5, 0.6}, Win{0.4, 0.25, 0.45, 0.55}, Win{0.62, 0.05, 0.33, 0.3}}) {
        const int x = int(win.x * W), y = int(win.y * H), w = int(win.w * W), h = int(win.h * H);
        box(x, y, w, h, {250, 250, 250});
        box(x, y, w, 30 * s, {225, 228, 235});
        text(x + 10 * s, y + 10 * s, w / 3, 1);
        // Lines are 12 * s apart, and the 70 * s held back covers the 50 * s above the first line
        // plus a margin below. A window 648 high at s = 1 gets (648 - 70) / 12 = 48 lines.
        text(x + 16 * s, y + 50 * s, w - 40 * s, (h - 70 * s) / (12 * s));
    }
    return rgb;
}

// Shows `rgb` full screen: an override-redirect window whose background is the picture, so
// the server repaints it by itself. Lives as long as the returned connection.
xtest::DisplayPtr show(const std::string& display_name, const Rgb& rgb, int width, int height) {
    auto display = xtest::open_display(display_name);
    Display* d = display.get();
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect, &attributes);
    const Pixmap pixmap = XCreatePixmap(d, window, width, height, DefaultDepth(d, screen));
    // Must come from malloc: XDestroyImage below frees this buffer together with the image
    // structure.
    auto* data = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                                 data, width, height, 32, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
            // Packs the pixel as 0xRRGGBB, so (200, 30, 30) becomes 0xC81E1E. This relies on a
            // visual with 8 bits a channel and red on top; XPutPixel takes care of the image's
            // byte order.
            XPutPixel(image, x, y, (unsigned long)p[0] << 16 | p[1] << 8 | p[2]);
        }
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(d, gc);
    XDestroyImage(image);
    // The background is set before the window is mapped, so mapping paints the picture. The server
    // keeps what it needs of the pixmap, which is why the client's handle can be freed straight
    // after.
    XSetWindowBackgroundPixmap(d, window, pixmap);
    XFreePixmap(d, pixmap);
    XMapRaised(d, window);
    // Waits until the server has processed all the requests above, so a capture that follows does
    // not race with the drawing.
    XSync(d, False);
    return display;
}

// --- measurements ---------------------------------------------------------------------------

struct Figure {
    double median_ms = 0;
    std::uintmax_t bytes = 0;
};

// Launches the tool runs + 1 times and drops the first time, so 15 runs mean 16 launches. The size
// reported is that of the last file, and a failure returns the figure still at zero.
Figure time_tool(const std::vector<std::string>& argv, const std::string& display,
                 const fs::path& output, int runs) {
    Figure figure;
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
        // Without this, a file left by the previous pass would satisfy the exists check even if
        // the tool wrote nothing this time.
        fs::remove(output);
        const auto start = Clock::now();
        const int status = xtest::run_to_end(argv, display);
        const double elapsed = ms_since(start);
        if (status != 0 || !fs::exists(output)) {
            std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
            return figure;
        }
        if (i > 0)
            times.push_back(elapsed);  // the first run warms the page cache
    }
    figure.median_ms = median(times);
    figure.bytes = fs::file_size(output);
    return figure;
}

// libpng as a reference encoder, one thread, into memory.
std::size_t libpng_size(const platform::RgbaImage& frame, int level, int filters, int strategy,
                        double& ms) {
    struct Sink {
        std::vector<std::uint8_t> bytes;
    } sink;
    const auto start = Clock::now();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports a fatal error by jumping back here, where setjmp then returns non-zero. The
    // call gives 0 bytes in that case and leaves ms untouched.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    // Collects the output in memory through the sink, so the time holds no disk work.
    png_set_write_fn(
        png, &sink,
        [](png_structp p, png_bytep data, png_size_t length) {
            auto* s = static_cast<Sink*>(png_get_io_ptr(p));
            s->bytes.insert(s->bytes.end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, level);
    // A filters value of 0 leaves libpng's own choice in place. The strategy uses -1 for that
    // instead, because 0 is a real zlib strategy.
    if (filters)
        png_set_filter(png, 0, filters);
    if (strategy >= 0)
        png_set_compression_strategy(png, strategy);
    png_write_info(png, info);
    // Rows are read as tightly packed RGBA, so row y starts at y * width * 4: at a width of 1920,
    // row 2 starts at byte 15360.
    for (std::uint32_t y = 0; y < frame.height; ++y)
        png_write_row(png, frame.pixels.data() + std::size_t(y) * frame.width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    ms = ms_since(start);
    return sink.bytes.size();
}

void bench_size(int width, int height, int runs, const fs::path& dir) {
    struct Scene {
        const char* name;
        Rgb (*make)(int, int);
    };
    for (const Scene scene : {Scene{"game", game_frame}, Scene{"desktop", desktop_frame}}) {
        xtest::XServerOptions options;
        options.width = width;
        options.height = height;
        options.window_manager = false;
        auto server = xtest::XServer::start(options);
        xtest::DisplayEnv use(server->display_name());
        const Rgb rgb = scene.make(width, height);
        // Nothing reads `shown` later, but it holds the connection that keeps the window alive, so
        // it must last until the end of the pass. Being declared after the server, it is also
        // destroyed before it.
        auto shown = show(server->display_name(), rgb, width, height);

        // The program's own path, steady state: the first call opens the connection, makes the
        // segment and faults in the buffers; that cost is paid once per run of the program.
        const auto cold_start = Clock::now();
        const auto first = capture_screenshot(dir);
        const double cold_ms = ms_since(cold_start);
        if (!first.success) {
            std::fprintf(stderr, "capture failed: %s\n", first.error->c_str());
            return;
        }
        std::vector<double> totals, cpus;
        std::string last;
        for (int i = 0; i < runs; ++i) {
            // The processor clock is read outside the timed span on both sides, so getrusage does
            // not add to the wall time.
            const double cpu0 = cpu_ms();
            const auto start = Clock::now();
            const auto shot = capture_screenshot(dir);
            totals.push_back(ms_since(start));
            cpus.push_back(cpu_ms() - cpu0);
            last = *shot.file_path;
        }
        const auto ours_bytes = fs::file_size(last);

        // Its phases, each on its own.
        platform::RgbaImage frame;
        // The frame outlives the phase loop on purpose: its last contents are the input for the
        // encoder tables further down.
        PngEncoder encoder;
        std::vector<double> grab, encode, write;
        const auto monitors = platform::list_monitors();
        // Pass 0 is a warm-up whose times are dropped, so each phase ends up with exactly `runs`
        // samples.
        for (int i = 0; i <= runs; ++i) {
            auto start = Clock::now();
            (void)platform::capture_monitor(monitors->front(), frame);
            const double g = ms_since(start);
            start = Clock::now();
            auto png = encoder.encode(frame.pixels.data(), frame.width, frame.height);
            const double e = ms_since(start);
            start = Clock::now();
            // As the capture writes: a temporary file, flushed to the disk, renamed.
            if (auto file = platform::DurableFile::create(dir / "phase.png")) {
                (*file)->sputn(reinterpret_cast<const char*>(png->data()),
                               static_cast<std::streamsize>(png->size()));
                (void)(*file)->commit();
            }
            const double w = ms_since(start);
            if (i > 0) {
                grab.push_back(g);
                encode.push_back(e);
                write.push_back(w);
            }
        }

        // Measured before anything is printed, because the row lambda divides by scrot's time and
        // size for each line it writes.
        const Figure scrot = time_tool({"scrot", "-o", (dir / "scrot.png").string()},
                                       server->display_name(), dir / "scrot.png", runs);
        const Figure ffmpeg =
            time_tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                       std::to_string(width) + "x" + std::to_string(height), "-i",
                       server->display_name(), "-frames:v", "1", (dir / "ffmpeg.png").string()},
                      server->display_name(), dir / "ffmpeg.png", runs);

        std::printf("\n### %dx%d, %s frame (median of %d)\n\n", width, height, scene.name, runs);
        std::printf("| what | median ms | file bytes | vs scrot time | vs scrot size |\n");
        std::printf("|---|---:|---:|---:|---:|\n");
        const double total = median(totals);
        // Below 1.00 in the time column means faster than scrot, and a negative percentage means a
        // smaller file: 600 kB against scrot's 800 kB prints as -25.0%. The scrot row itself shows
        // 1.00 and +0.0%.
        auto row = [&](const char* what, double ms, std::uintmax_t bytes) {
            std::printf("| %s | %.1f | %ju | %.2f | %+.1f%% |\n", what, ms, bytes,
                        ms / scrot.median_ms, 100.0 * (double(bytes) / scrot.bytes - 1));
        };
        row("capture_screenshot, all under the monitor lock", total, ours_bytes);
        // These phase medians come from a separate loop and are each taken on their own, so they
        // need not add up to the total in the row above.
        std::printf("| &nbsp;&nbsp;capture + BGRX→RGBA (MIT-SHM) | %.1f | | | |\n", median(grab));
        std::printf("| &nbsp;&nbsp;PNG encode (2 threads) | %.1f | | | |\n", median(encode));
        std::printf("| &nbsp;&nbsp;file write | %.1f | | | |\n", median(write));
        std::printf("| &nbsp;&nbsp;processor time per shot | %.1f | | | |\n", median(cpus));
        std::printf("| first call of the process (connection, segment, buffers) | %.1f | | | |\n",
                    cold_ms);
        row("scrot (whole process)", scrot.median_ms, scrot.bytes);
        row("ffmpeg -f x11grab -frames:v 1 (whole process)", ffmpeg.median_ms, ffmpeg.bytes);

        // The settings we could choose, on this frame.
        std::printf("\n| encoder settings | threads | median ms | bytes | vs chosen size |\n");
        std::printf("|---|---:|---:|---:|---:|\n");
        struct Choice {
            const char* name;
            PngSettings settings;
        };
        using C = PngCompressor;
        using F = PngFilter;
        // The first entry has to stay the chosen setting, since its size becomes the baseline for
        // all the others. Entries with the same name differ in their last value and are told apart
        // by the threads column.
        const Choice choices[] = {
            {"ours: runs + Huffman, sub or up per row (chosen)", {C::runs, F::sub_or_up, 1, 0}},
            {"ours: runs + Huffman, sub", {C::runs, F::sub, 1, 0}},
            {"ours: runs + Huffman, sub or up per row", {C::runs, F::sub_or_up, 1, 1}},
            {"ours: runs + Huffman, up", {C::runs, F::up, 1, 0}},
            {"ours: runs + Huffman, paeth", {C::runs, F::paeth, 1, 0}},
            {"zlib level 1, Z_RLE, sub", {C::zlib_runs, F::sub, 1, 0}},
            {"zlib level 1, Z_RLE, sub", {C::zlib_runs, F::sub, 1, 1}},
            {"zlib level 1, Z_RLE, up", {C::zlib_runs, F::up, 1, 0}},
            {"zlib level 1, Z_RLE, paeth", {C::zlib_runs, F::paeth, 1, 0}},
            {"zlib level 1, sub", {C::zlib, F::sub, 1, 0}},
            {"zlib level 1, paeth", {C::zlib, F::paeth, 1, 0}},
            {"zlib level 3, sub", {C::zlib, F::sub, 3, 0}},
            {"zlib level 6, paeth", {C::zlib, F::paeth, 6, 0}},
        };
        // 0 means not known yet. The first choice fills it in and so prints +0.0%; later choices
        // and the libpng rows are measured against it.
        std::size_t chosen_bytes = 0;
        for (const auto& choice : choices) {
            std::vector<double> times;
            std::size_t bytes = 0;
            // No warm-up pass is dropped here; the median of five is the third smallest, so a
            // single slow first pass does not show.
            for (int i = 0; i < 5; ++i) {
                const auto start = Clock::now();
                auto png =
                    encoder.encode(frame.pixels.data(), frame.width, frame.height, choice.settings);
                times.push_back(ms_since(start));
                bytes = png->size();
            }
            if (!chosen_bytes)
                chosen_bytes = bytes;
            // A threads setting of 0 is printed as 2, and any other value as 1.
            std::printf("| %s | %s | %.1f | %zu | %+.1f%% |\n", choice.name,
                        choice.settings.threads ? "1" : "2", median(times), bytes,
                        100.0 * (double(bytes) / chosen_bytes - 1));
        }
        // Here filters = 0 and strategy = -1 keep libpng's defaults, while strategy 3 is zlib's
        // Z_RLE.
        struct Reference {
            const char* name;
            int level, filters, strategy;
        };
        for (const Reference reference :
             {Reference{"libpng defaults: level 6, adaptive filters", 6, 0, -1},
              Reference{"libpng level 1, sub, Z_RLE", 1, PNG_FILTER_SUB, 3}}) {
            std::vector<double> times;
            std::size_t bytes = 0;
            for (int i = 0; i < 3; ++i) {
                double ms = 0;
                bytes =
                    libpng_size(frame, reference.level, reference.filters, reference.strategy, ms);
                times.push_back(ms);
            }
            std::printf("| %s | 1 | %.1f | %zu | %+.1f%% |\n", reference.name, median(times), bytes,
                        100.0 * (double(bytes) / chosen_bytes - 1));
        }
        // Standard output is fully buffered when it goes to a file or pipe, so this makes each
        // scene's tables appear as soon as they are done.
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the lower bound lifts that and negative
    // counts to 1, so median never gets an empty list.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    xtest::TempDir dir;
    std::printf("Screenshot benchmark: %u cores\n", std::thread::hardware_concurrency());
    bench_size(1920, 1080, runs, dir.path());
    bench_size(3840, 2160, runs, dir.path());
    return 0;
}
