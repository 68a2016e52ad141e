// A native Wayland window of one colour for the screen-sharing tests: no decorations, no
// shadow, every pixel the colour it is given. Prints "drawn" once GTK has painted it, then
// lives until its stdin closes.
//
//   solid_window RRGGBB WIDTH HEIGHT
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Colour {
    double red = 0, green = 0, blue = 0;
};

gboolean draw(GtkWidget*, cairo_t* cairo, gpointer data) {
    static bool told = false;
    const auto* colour = static_cast<const Colour*>(data);
    cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cairo, colour->red, colour->green, colour->blue);
    cairo_paint(cairo);
    if (!told) {
        told = true;
        std::puts("drawn");
        std::fflush(stdout);
    }
    return TRUE;
}

gboolean stdin_closed(GIOChannel*, GIOCondition, gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 4 || std::string(argv[1]).size() != 6) {
        std::fprintf(stderr, "usage: solid_window RRGGBB WIDTH HEIGHT\n");
        return 2;
    }
    const unsigned long rgb = std::strtoul(argv[1], nullptr, 16);
    Colour colour{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_widget_set_size_request(window, std::atoi(argv[2]), std::atoi(argv[3]));
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(draw), &colour);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_HUP | G_IO_IN | G_IO_ERR), stdin_closed,
                   nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
