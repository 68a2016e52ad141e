/*
 * Offers a PipeWire video source with one fixed picture, so a test can consume a stream whose
 * buffers are announced as DMA-BUFs. DmaBufProducer::start builds the loop, core and stream,
 * offers a single format and waits for the node id. From then on the loop thread does the work:
 * the agreed format leads to buffer parameters, each added buffer gets its own memfd filled with
 * the picture, and a timer queues buffers while the stream runs. State holds everything the
 * callbacks share, and start touches it under the loop's lock once the thread runs.
 */
#include "dmabuf_producer.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorvane::screencast_test {

// The cast keeps the low eight bits, so the colour wraps in larger pictures: x 200 and y 100 give
// 300, stored as 44.
std::uint8_t picture_red(std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint8_t>(x + y);
}
std::uint8_t picture_green(std::uint32_t, std::uint32_t y) {
    return static_cast<std::uint8_t>(y * 5);
}
std::uint8_t picture_blue(std::uint32_t x, std::uint32_t) {
    return static_cast<std::uint8_t>(x * 3);
}

struct DmaBufProducer::State {
    DmaBufPicture picture;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* damage = nullptr;
    std::uint32_t node_id = SPA_ID_INVALID;
    bool failed = false;
    bool streaming = false;

    // Stopping the loop joins its thread, so no callback can run while the rest is taken apart;
    // the caller must not hold the loop's lock here. The others go in reverse order of creation,
    // each before what it was made from. Destroying the stream can still call on_remove_buffer and
    // on_state_changed, which is why the loop itself goes last. The null checks let start give up
    // halfway.
    ~State() {
        if (loop != nullptr)
            pw_thread_loop_stop(loop);
        if (damage != nullptr)
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop), damage);
        if (stream != nullptr)
            pw_stream_destroy(stream);
        if (core != nullptr)
            pw_core_disconnect(core);
        if (context != nullptr)
            pw_context_destroy(context);
        if (loop != nullptr)
            pw_thread_loop_destroy(loop);
    }

    // Widened before multiplying, so the product isn't cut to 32 bits. The default picture takes
    // 256 * 48 = 12288 bytes.
    std::size_t size() const { return std::size_t{picture.stride} * picture.height; }

    // BGRx, as a GPU compositor's scan-out buffer holds it.
    std::vector<std::uint8_t> bytes() const {
        // The filler survives only past width * 4 in each row, so a reader that ignores the stride
        // picks up 0xEE. The stride must be at least width * 4, or the last row would run past the
        // end.
        std::vector<std::uint8_t> out(size(), 0xEE);
        for (std::uint32_t y = 0; y < picture.height; ++y) {
            for (std::uint32_t x = 0; x < picture.width; ++x) {
                // With a stride of 256, pixel (1, 2) starts at 2 * 256 + 1 * 4 = 516 and holds
                // blue 3, green 10, red 3.
                std::uint8_t* pixel = &out[std::size_t{y} * picture.stride + std::size_t{x} * 4];
                pixel[0] = picture_blue(x, y);
                pixel[1] = picture_green(x, y);
                pixel[2] = picture_red(x, y);
                pixel[3] = 0x77;
            }
        }
        return out;
    }

    static void on_state_changed(void* self, pw_stream_state, pw_stream_state state, const char*) {
        auto* s = static_cast<State*>(self);
        if (state == PW_STREAM_STATE_ERROR)
            s->failed = true;
        // The id is taken at the first pause and then kept, so later pauses don't change what
        // node_id() returns.
        if (state == PW_STREAM_STATE_PAUSED && s->node_id == SPA_ID_INVALID)
            s->node_id = pw_stream_get_node_id(s->stream);
        // Falls back to false as soon as the stream leaves streaming, which silences on_damage
        // until it runs again.
        s->streaming = state == PW_STREAM_STATE_STREAMING;
        // Wakes the wait in start, which checks node_id and failed anew after each state change.
        pw_thread_loop_signal(s->loop, false);
    }

    // As a compositor sends on damage: the same picture again and again while the stream runs.
    static void on_damage(void* self, std::uint64_t) {
        auto* s = static_cast<State*>(self);
        if (s->streaming && s->picture.send)
            s->send();
    }

    // Queues one free buffer. The pixels were written in on_add_buffer, so only the chunk and the
    // crop are filled in here.
    void send() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
        // No buffer is free while the consumer holds them all; this turn is skipped and the next
        // timer tick tries again.
        if (buffer == nullptr)
            return;
        spa_data& data = buffer->buffer->datas[0];
        data.chunk->offset = 0;
        data.chunk->size = static_cast<std::uint32_t>(size());
        data.chunk->stride = static_cast<std::int32_t>(picture.stride);
        data.chunk->flags = 0;
        // The metadata is there only if it was negotiated. Without a crop the region is written as
        // all zeros, and a region of zero size counts as not set.
        if (auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(
                buffer->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
            crop->region.position.x = picture.crop ? picture.crop->x : 0;
            crop->region.position.y = picture.crop ? picture.crop->y : 0;
            crop->region.size.width = picture.crop ? picture.crop->width : 0;
            crop->region.size.height = picture.crop ? picture.crop->height : 0;
        }
        pw_stream_queue_buffer(stream, buffer);
        // The stream drives its own graph, so a cycle starts only when asked for; the buffer has
        // to be queued before that.
        pw_stream_trigger_process(stream);
    }

    static void on_param_changed(void* self, std::uint32_t id, const spa_pod* param) {
        auto* s = static_cast<State*>(self);
        // A null param means the format was cleared, which leaves nothing to size buffers for.
        if (id != SPA_PARAM_Format || param == nullptr)
            return;
        // Both pods are built one after the other in this storage and the params point into it, so
        // it must last until the update call below.
        std::uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        spa_pod_frame object{};
        spa_pod_frame choice{};
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
        // A range is written as default, minimum, maximum: four buffers preferred, two to eight
        // accepted.
        spa_pod_builder_int(&b, 4);
        spa_pod_builder_int(&b, 2);
        spa_pod_builder_int(&b, 8);
        spa_pod_builder_pop(&b, &choice);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_blocks, 0);
        spa_pod_builder_int(&b, 1);
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_size, 0);
        spa_pod_builder_int(&b, static_cast<std::int32_t>(s->size()));
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_stride, 0);
        spa_pod_builder_int(&b, static_cast<std::int32_t>(s->picture.stride));
        spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
        // The data type is a bit mask, and DMA-BUF is its only bit: a consumer that takes nothing
        // but shared memory finds no match.
        spa_pod_builder_int(&b, 1 << SPA_DATA_DmaBuf);
        spa_pod_builder_pop(&b, &choice);
        const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));

        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
        spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
        spa_pod_builder_id(&b, SPA_META_VideoCrop);
        spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
        spa_pod_builder_int(&b, sizeof(spa_meta_region));
        const spa_pod* crop = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));

        const spa_pod* params[] = {buffers, crop};
        pw_stream_update_params(s->stream, params, 2);
    }

    // Called for each buffer because the stream was connected with ALLOC_BUFFERS, which leaves the
    // memory to this side. The descriptor stays with the buffer until on_remove_buffer closes it.
    static void on_add_buffer(void* self, pw_buffer* buffer) {
        auto* s = static_cast<State*>(self);
        spa_data& data = buffer->buffer->datas[0];
        const int fd = memfd_create("dmabuf-stand-in", MFD_CLOEXEC);
        const auto bytes = s->bytes();
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 ||
            pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            s->failed = true;
            return;
        }
        data.type = SPA_DATA_DmaBuf;
        data.flags = SPA_DATA_FLAG_READWRITE;
        data.fd = fd;
        data.mapoffset = 0;
        data.maxsize = static_cast<std::uint32_t>(bytes.size());
        // Nothing is mapped on this side, as the picture went in through pwrite; a consumer
        // reaches it through the descriptor.
        data.data = nullptr;
    }

    static void on_remove_buffer(void*, pw_buffer* buffer) {
        spa_data& data = buffer->buffer->datas[0];
        if (data.type == SPA_DATA_DmaBuf && data.fd >= 0)
            close(static_cast<int>(data.fd));
        // Marks the descriptor as gone, so a second call for the same buffer can't close a number
        // that has since been reused.
        data.fd = -1;
    }
};

namespace {

// Lives as long as the program because the stream keeps a pointer to this table, not a copy.
// Callbacks left out stay null and are skipped.
const pw_stream_events EVENTS = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = DmaBufProducer::State::on_state_changed;
    events.param_changed = DmaBufProducer::State::on_param_changed;
    events.add_buffer = DmaBufProducer::State::on_add_buffer;
    events.remove_buffer = DmaBufProducer::State::on_remove_buffer;
    return events;
}();

}  // namespace

DmaBufProducer::DmaBufProducer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, since unique_ptr needs the full type to delete it.
DmaBufProducer::~DmaBufProducer() = default;

std::uint32_t DmaBufProducer::node_id() const {
    // Needs no lock: start returns a producer only once the id is valid, and it isn't written
    // again after that.
    return state_->node_id;
}

Expected<std::unique_ptr<DmaBufProducer>> DmaBufProducer::start(const DmaBufPicture& picture) {
    pw_init(nullptr, nullptr);
    auto s = std::make_unique<State>();
    s->picture = picture;
    s->loop = pw_thread_loop_new("dmabuf-producer", nullptr);
    s->context = pw_context_new(pw_thread_loop_get_loop(s->loop), nullptr, 0);
    if (s->context == nullptr || pw_thread_loop_start(s->loop) < 0)
        return fail("cannot start PipeWire");
    // The loop's thread is running from here on, so the objects attached to it may be used only
    // under its lock.
    pw_thread_loop_lock(s->loop);
    s->core = pw_context_connect(s->context, nullptr, 0);
    if (s->core == nullptr) {
        // Unlocked before returning, because State's destructor joins the thread, which could not
        // finish while this one held the lock.
        pw_thread_loop_unlock(s->loop);
        return fail("cannot connect to PipeWire");
    }
    s->stream = pw_stream_new(s->core, "dmabuf screen",
                              pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
    // The callbacks get the address of State, which stays the same when the unique_ptr is moved
    // into the producer at the end.
    pw_stream_add_listener(s->stream, &s->listener, &EVENTS, s.get());
    s->damage = pw_loop_add_timer(pw_thread_loop_get_loop(s->loop), State::on_damage, s.get());
    // The first tick comes after 1 ns, as a zero time would disarm the timer, and then one every
    // 50 ms, or 20 a second. Ticks before the stream runs send nothing.
    timespec first{0, 1}, every{0, 50'000'000};
    pw_loop_update_timer(pw_thread_loop_get_loop(s->loop), s->damage, &first, &every, false);

    std::uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_pod_frame object{};
    spa_pod_frame choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
    // As GPU compositors announce it: without a modifier there is no agreement.
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
    spa_pod_builder_long(&b, static_cast<std::int64_t>(picture.modifier));
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&b, picture.width, picture.height);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    // A rate of 0/1 stands for a variable one; the range below then bounds it between 1 and 30
    // frames a second.
    spa_pod_builder_fraction(&b, 0, 1);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_maxFramerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&b, 30, 1);
    spa_pod_builder_fraction(&b, 1, 1);
    spa_pod_builder_fraction(&b, 30, 1);
    spa_pod_builder_pop(&b, &choice);
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));

    const int connected = pw_stream_connect(
        s->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), &format,
        1);
    timespec deadline{};
    // An absolute time ten seconds ahead, so repeated wake-ups don't extend the wait.
    pw_thread_loop_get_time(s->loop, &deadline, 10'000'000'000);
    // Waiting releases the lock, which lets the callbacks run and set the fields tested here. A
    // wake-up may be for another state change, hence the loop.
    while (connected >= 0 && s->node_id == SPA_ID_INVALID && !s->failed) {
        if (pw_thread_loop_timed_wait_full(s->loop, &deadline) != 0)
            break;
    }
    const bool ready = connected >= 0 && s->node_id != SPA_ID_INVALID && !s->failed;
    pw_thread_loop_unlock(s->loop);
    if (!ready)
        return fail("the DMA-BUF source did not come up");
    return std::unique_ptr<DmaBufProducer>(new DmaBufProducer(std::move(s)));
}

}  // namespace quorvane::screencast_test
