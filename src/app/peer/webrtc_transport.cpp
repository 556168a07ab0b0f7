/*
 * Runs peer connections and their data channels on GStreamer's webrtcbin, one pipeline for each
 * connection. GStreamer reports on its own threads, so a callback copies what it needs and posts
 * it to the event loop, where the flags, queues and owner callbacks are used. Requests such as an
 * offer or statistics travel the other way as promises, whose replies resume the waiting coroutine
 * on the event loop. Callbacks hold weak pointers, so a late event cannot revive or touch an
 * object that has gone. Closing silences the signals first, then lets the ICE agent finish, and
 * takes the pipeline down last.
 */
#include "app/peer/webrtc_transport.h"

#include <dlfcn.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "app/async/completer.h"
#include "app/async/detached.h"
#include "app/async/event_loop.h"
#include "app/async/timeout.h"

namespace lumavine {

namespace {

// Wraps a shared completion in a plain task, the form that `close` passes to `withTimeout`.
QCoro::Task<void> awaitShared(SharedTask<void> task) {
    co_await task;
}

void initGStreamer() {
    static std::once_flag once;
    // Several transports may be built in one process; the flag lets the first one initialise
    // GStreamer and makes a concurrent caller wait until that is done.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Posts `fn` to the event loop if `target` still lives then.
template <typename T, typename F>
void post(const std::weak_ptr<T>& target, F fn) {
    // The locked pointer is held for the whole call, so `fn` keeps a live target even if an owner
    // callback drops the last other reference.
    postToEventLoop([target, fn = std::move(fn)]() mutable {
        if (auto t = target.lock()) fn(*t);
    });
}

// Keeps the unreserved URL characters and writes each other byte as %XX, so "a:b/c" becomes
// "a%3Ab%2Fc". Text outside ASCII is encoded byte by byte.
std::string percentEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: with a signed char, a byte of 0x80 or more would give a negative
    // index into `kHex`.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A separator is dropped and raises the next letter; several in a row act as one. The ASCII
// conversion keeps the result independent of the locale.
std::string camelCase(const char* name) {
    std::string out;
    bool upper = false;
    for (const char* p = name; *p; ++p) {
        if (*p == '-' || *p == '_') {
            upper = true;
        } else {
            out.push_back(upper ? static_cast<char>(g_ascii_toupper(*p)) : *p);
            upper = false;
        }
    }
    return out;
}

// Types without a branch here, nested structures among them, become null, which `addStats` leaves
// out of the entry.
Json jsonOf(const GValue* value) {
    const GType type = G_VALUE_TYPE(value);
    if (type == G_TYPE_STRING) {
        const char* s = g_value_get_string(value);
        return s ? Json(s) : Json(nullptr);
    }
    if (type == G_TYPE_BOOLEAN) return g_value_get_boolean(value) != FALSE;
    if (type == G_TYPE_INT) return g_value_get_int(value);
    if (type == G_TYPE_UINT) return g_value_get_uint(value);
    if (type == G_TYPE_INT64) return g_value_get_int64(value);
    if (type == G_TYPE_UINT64) return g_value_get_uint64(value);
    if (type == G_TYPE_DOUBLE) return g_value_get_double(value);
    if (G_TYPE_IS_ENUM(type)) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(type));
        GEnumValue* v = g_enum_get_value(klass, g_value_get_enum(value));
        // An enum is written as its nick, the short text name, and copied while the class is still
        // referenced. A number the enum does not know gives null.
        Json out = v ? Json(v->value_nick) : Json(nullptr);
        g_type_class_unref(klass);
        return out;
    }
    return nullptr;
}

// One statistics entry in the names the mesh reads ("candidate-type" becomes "candidateType";
// "selected-candidate-pair-id" becomes "selectedCandidatePairId").
gboolean addStats(GQuark, const GValue* value, gpointer data) {
    auto* out = static_cast<std::vector<PeerStats>*>(data);
    // Returning TRUE keeps the iteration going; a field that is not a structure is passed over
    // without ending the walk.
    if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
    const GstStructure* s = gst_value_get_structure(value);
    PeerStats stats;
    const int fields = gst_structure_n_fields(s);
    for (int i = 0; i < fields; ++i) {
        const char* name = gst_structure_nth_field_name(s, static_cast<guint>(i));
        const Json v = jsonOf(gst_structure_get_value(s, name));
        const std::string key = camelCase(name);
        // `type` arrives as an enum in webrtcbin's statistics, and `jsonOf` has already turned it
        // into text. A `type` or `id` that is neither text nor null lands in `values` like any
        // other field.
        if (key == "type" && v.is_string()) {
            stats.type = v.get<std::string>();
        } else if (key == "id" && v.is_string()) {
            stats.id = v.get<std::string>();
        } else if (!v.is_null()) {
            stats.values[key] = v;
        }
    }
    out->push_back(std::move(stats));
    return TRUE;
}

// Returns an empty string for success. It is called from the promise's change function, when the
// promise has already been settled, so the wait does not block the GStreamer thread.
std::string promiseError(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no reply";
    const GstStructure* reply = gst_promise_get_reply(promise);
    // A reply without any structure counts as success too, so a reader that needs data has to cope
    // with a null reply itself, as those for statistics and descriptions do.
    if (!reply || !gst_structure_has_field(reply, "error")) return {};
    GError* error = nullptr;
    // The structure hands out a copy of the error, which is why it is freed here after its text
    // has been taken.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "failed";
    if (error) g_error_free(error);
    return text;
}

// A promise whose reply `read` turns into a value on a GStreamer thread; the value or failure is
// handed to the awaiting coroutine on the event loop.
template <typename T, typename Read>
QCoro::Task<T> awaitPromise(GstElement* webrtc, const char* action,
                            GstWebRTCSessionDescription* desc, Read read) {
    struct Call {
        Completer<T> done;
        Read read;
    };
    // Belongs to the promise, whose destroy function deletes it. It has to be on the heap because
    // the reply may come long after this stack frame has suspended.
    auto* call = new Call{Completer<T>(), std::move(read)};
    Completer<T> done = call->done;
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            auto* c = static_cast<Call*>(data);
            std::string error = promiseError(p);
            std::optional<T> value;
            if (error.empty()) {
                // An exception must not unwind through GStreamer's C frames, so a failing reader
                // is turned into error text and reaches the coroutine as a failure.
                try {
                    // Read here and not on the event loop, because the reply belongs to the
                    // promise and may be freed once this callback returns.
                    value = c->read(gst_promise_get_reply(p));
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
            Completer<T> d = c->done;
            // The coroutine resumes where the completer is completed, so this hop keeps the code
            // after `co_await` off GStreamer's threads.
            postToEventLoop([d, error, value = std::move(value)]() mutable {
                if (value) {
                    d.complete(std::move(*value));
                } else {
                    d.fail(std::runtime_error("webrtc: " + error));
                }
            });
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    if (desc) {
        g_signal_emit_by_name(webrtc, action, desc, promise);
    } else {
        // The null fills the first argument of the action: the options for an offer or answer, and
        // the pad for statistics, where null asks for the whole connection.
        g_signal_emit_by_name(webrtc, action, nullptr, promise);
    }
    // Gives up this function's own reference. The promise, and `call` with it, may be gone from
    // here on, which is why `done` was copied beforehand.
    gst_promise_unref(promise);
    co_return co_await done.task();
}

class GstChannel;
class GstConnection;

// A data channel. Its GStreamer signals are connected as soon as GStreamer hands it over; events
// that arrive before the owner has seen the channel wait in `early_` (event loop only).
class GstChannel final : public PeerDataChannel, public std::enable_shared_from_this<GstChannel> {
public:
    explicit GstChannel(GstWebRTCDataChannel* channel) : channel_(channel) {
        // The channel takes its own reference, so whoever passed the raw pointer in may release
        // theirs, as `createDataChannel` does.
        g_object_ref(channel_);
        gchar* label = nullptr;
        g_object_get(channel_, "label", &label, nullptr);
        label_ = label ? label : "";
        g_free(label);
    }
    ~GstChannel() override {
        // Handlers go before the reference, since GStreamer may keep the underlying channel alive
        // and emitting after this object has ended.
        disconnect();
        g_object_unref(channel_);
    }
    GstChannel(const GstChannel&) = delete;
    GstChannel& operator=(const GstChannel&) = delete;

    // Connects the GStreamer signals (any thread).
    void connect() {
        // Needs an object already held by a shared pointer; called from the constructor, this
        // would be an empty weak pointer and each event would be lost. A strong pointer would
        // instead keep the channel alive through its own handlers.
        auto* weak = new std::weak_ptr<GstChannel>(weak_from_this());
        auto destroy = [](gpointer data, GClosure*) {
            delete static_cast<std::weak_ptr<GstChannel>*>(data);
        };
        g_signal_connect_data(channel_, "notify::ready-state", G_CALLBACK(onReadyState), weak,
                              destroy, GConnectFlags(0));
        g_signal_connect_data(channel_, "on-message-string", G_CALLBACK(onString),
                              new std::weak_ptr<GstChannel>(*weak), destroy, GConnectFlags(0));
        g_signal_connect_data(channel_, "on-message-data", G_CALLBACK(onData),
                              new std::weak_ptr<GstChannel>(*weak), destroy, GConnectFlags(0));
    }
    void disconnect() {
        // Matched by function, so no handler ids have to be kept, and a repeated call finds
        // nothing left to remove. Removing a handler also frees its weak pointer.
        g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onReadyState), nullptr);
        g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onString), nullptr);
        g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onData), nullptr);
    }
    // The owner has seen the channel: deliver what waited.
    void announced() {
        announced_ = true;
        // An event may make the owner drop its last reference; this one keeps the channel and the
        // queue valid until the loop ends.
        auto self = shared_from_this();
        while (!early_.empty()) {
            // Taken out of the queue before it runs, so the callback never works on an entry that
            // is still queued. If one event closes the channel, the remaining ones see `closed_`
            // and do nothing.
            auto event = std::move(early_.front());
            early_.pop_front();
            event();
        }
    }

    std::string label() const override { return label_; }
    State state() const override {
        GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        // Asks GStreamer directly, so the answer can be ahead of the last `onState` call, whose
        // event may still be waiting on the event loop.
        g_object_get(channel_, "ready-state", &s, nullptr);
        return mapState(s);
    }
    void send(const std::string& text) override {
        GError* error = nullptr;
        if (!gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error)) {
            std::string why = error && error->message ? error->message : "send failed";
            if (error) g_error_free(error);
            throw std::runtime_error("webrtc: " + why);
        }
    }
    QCoro::Task<void> close() override {
        // Set first, so events already posted or queued are dropped. With the handlers removed as
        // well, the owner gets no `Closed` event for a close it asked for.
        closed_ = true;
        disconnect();
        gst_webrtc_data_channel_close(channel_);
        co_return;
    }

private:
    static State mapState(GstWebRTCDataChannelState s) {
        switch (s) {
            case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
                return State::Open;
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
                return State::Closing;
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
                return State::Closed;
            default:
                return State::Connecting;
        }
    }
    // The common gate for state changes and messages: dropped after closing, queued until the
    // owner has seen the channel, otherwise run at once. The single queue keeps their order, so an
    // early "open" is still delivered ahead of the message that followed it.
    void deliver(std::function<void()> event) {
        if (closed_) return;
        if (announced_) {
            event();
        } else {
            early_.push_back(std::move(event));
        }
    }
    static void onReadyState(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
        GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel, "ready-state", &s, nullptr);
        // Read at the moment of the change and carried along, so a quick open and close arrive as
        // two events instead of the final state twice.
        const State state = mapState(s);
        post(*static_cast<std::weak_ptr<GstChannel>*>(data), [state](GstChannel& c) {
            std::weak_ptr<GstChannel> weak = c.weak_from_this();
            // The event may sit in the channel's own queue, where a strong pointer would form a
            // cycle; closing is checked again because time may have passed since it was queued.
            c.deliver([weak, state] {
                auto ch = weak.lock();
                if (ch && !ch->closed_ && ch->onState) ch->onState(state);
            });
        });
    }
    static void onString(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
        std::string message = text ? text : "";
        post(*static_cast<std::weak_ptr<GstChannel>*>(data),
             [message = std::move(message)](GstChannel& c) { c.message(message, true); });
    }
    static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        gsize size = 0;
        const auto* raw =
            bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
        // The bytes belong to the signal and are copied before the thread hop. An empty buffer has
        // a null data pointer and becomes an empty message.
        std::string message(raw ? raw : "", raw ? size : 0);
        post(*static_cast<std::weak_ptr<GstChannel>*>(data),
             [message = std::move(message)](GstChannel& c) { c.message(message, false); });
    }
    void message(const std::string& data, bool text) {
        std::weak_ptr<GstChannel> weak = weak_from_this();
        deliver([weak, data, text] {
            auto ch = weak.lock();
            if (ch && !ch->closed_ && ch->onMessage) ch->onMessage(data, text);
        });
    }

    GstWebRTCDataChannel* channel_;
    std::string label_;
    bool announced_ = false;
    bool closed_ = false;
    std::deque<std::function<void()>> early_;
};

PeerConnection::State connectionState(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerConnection::State::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerConnection::State::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerConnection::State::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerConnection::State::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerConnection::State::Closed;
        default:
            return PeerConnection::State::New;
    }
}

// libnice's asynchronous close, which releases TURN allocations before the agent goes; looked up
// at run time because the agent is libnice's and only its GObject interface is in reach here.
// The callback's middle argument is a GAsyncResult, which this code never reads.
using NiceCloseDone = void (*)(GObject* agent, void* result, gpointer data);
using NiceCloseAsync = void (*)(GObject* agent, NiceCloseDone callback, gpointer data);
// Returns null when the function cannot be found; `close` then skips the graceful step and goes
// straight to the teardown.
NiceCloseAsync niceCloseAsync() {
    // GStreamer may load libnice privately (through a plugin), out of the global namespace.
    void* nice = dlopen("libnice.so.10", RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = dlsym(nice ? nice : RTLD_DEFAULT, "nice_agent_close_async");
    // Gives back the count that the lookup added. RTLD_NOLOAD finds a library that is already
    // loaded, so its other user still keeps it, and the symbol, in place.
    if (nice) dlclose(nice);
    return reinterpret_cast<NiceCloseAsync>(symbol);
}

// Wraps one pipeline holding one webrtcbin. It has to be created as a shared object and then
// started, because the signal handlers and the timer take weak pointers to it. After closing,
// requests throw and candidates are ignored.
class GstConnection final : public PeerConnection,
                            public std::enable_shared_from_this<GstConnection> {
public:
    GstConnection(const WebRtcTransportOptions& options, Clock& clock)
        : options_(options), clock_(clock) {}
    ~GstConnection() override { teardown(); }
    GstConnection(const GstConnection&) = delete;
    GstConnection& operator=(const GstConnection&) = delete;

    void start(const Json& iceServers) {
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc_) {
            // Not yet in a bin, the element has no other owner and is released here. A pipeline
            // that was created stays in `pipeline_` for the destructor to release.
            if (webrtc_) gst_object_unref(webrtc_);
            webrtc_ = nullptr;
            throw std::runtime_error("webrtc: webrtcbin is not available");
        }
        // The bin takes over the element's floating reference, so `webrtc_` is a borrowed pointer
        // that is valid as long as the pipeline.
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        // With this policy just TURN candidates are used, so a connection without a usable TURN
        // server finds no path.
        if (options_.relayOnly) {
            g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                         nullptr);
        }
        // The agent's settings and the servers have to be in place before candidates are gathered,
        // which begins once a local description is set.
        configureIce();
        addServers(iceServers);

        auto connectWeak = [this](const char* signal, GCallback callback) {
            g_signal_connect_data(
                webrtc_, signal, callback, new std::weak_ptr<GstConnection>(weak_from_this()),
                [](gpointer data, GClosure*) {
                    delete static_cast<std::weak_ptr<GstConnection>*>(data);
                },
                GConnectFlags(0));
        };
        connectWeak("on-ice-candidate", G_CALLBACK(onIceCandidateGst));
        connectWeak("notify::connection-state", G_CALLBACK(onConnectionStateGst));
        connectWeak("on-data-channel", G_CALLBACK(onDataChannelGst));
        // On failure the exception leaves a partly built connection behind; its destructor
        // disconnects the signals and stops the pipeline.
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            throw std::runtime_error("webrtc: the pipeline does not start");
        }
        std::weak_ptr<GstConnection> weak = weak_from_this();
        // Reports `Failed` when no connection was made within `connectTime`. Losing a connection
        // that once stood is left to webrtcbin's own state changes. The weak pointer keeps the
        // timer from prolonging the connection's life.
        connectTimer_ = clock_.startTimer(options_.connectTime, [weak] {
            auto c = weak.lock();
            if (c && !c->closed_ && !c->everConnected_) c->emitState(State::Failed);
        });
    }

    std::shared_ptr<PeerDataChannel> createDataChannel(const std::string& label) override {
        // `negotiated` is false, so the channel is announced to the other side in-band and appears
        // there through "on-data-channel".
        GstStructure* settings =
            gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, "protocol", G_TYPE_STRING,
                              "sctp", "negotiated", G_TYPE_BOOLEAN, FALSE, nullptr);
        GstWebRTCDataChannel* raw = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), settings, &raw);
        gst_structure_free(settings);
        if (!raw) throw std::runtime_error("webrtc: no data channel");
        auto channel = std::make_shared<GstChannel>(raw);
        // Releases the reference that the signal returned; the `GstChannel` holds its own by now.
        g_object_unref(raw);
        channel->connect();
        // The owner holds the channel from here on; events wait until it has set its callbacks.
        std::weak_ptr<GstChannel> weak = channel;
        postToEventLoop([weak] {
            if (auto c = weak.lock()) c->announced();
        });
        return channel;
    }

    QCoro::Task<std::string> createOffer() override { return describe("create-offer", "offer"); }
    QCoro::Task<std::string> createAnswer() override { return describe("create-answer", "answer"); }

    QCoro::Task<void> setLocalDescription(SdpType type, std::string sdp) override {
        return setDescription("set-local-description", type, std::move(sdp));
    }
    QCoro::Task<void> setRemoteDescription(SdpType type, std::string sdp) override {
        return setDescription("set-remote-description", type, std::move(sdp));
    }

    QCoro::Task<void> addIceCandidate(IceCandidate candidate) override {
        // After the teardown `webrtc_` is null, so a late candidate must stop here; it is dropped
        // quietly because the relay can still deliver some after a close.
        if (closed_) co_return;
        // webrtcbin knows candidates by m-line index alone; with one bundled m-line a
        // candidate without one belongs to line 0.
        const auto line = static_cast<guint>(candidate.sdpMLineIndex.value_or(0));
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", line, candidate.candidate.c_str());
        co_return;
    }

    QCoro::Task<std::vector<PeerStats>> stats() override {
        // Keeps the connection alive while the coroutine is suspended, even if its owner lets go
        // of it meanwhile.
        auto self = shared_from_this();
        if (closed_) throw std::runtime_error("webrtc: closed");
        auto read = [](const GstStructure* reply) {
            std::vector<PeerStats> out;
            if (reply) gst_structure_foreach(reply, addStats, &out);
            return out;
        };
        std::vector<PeerStats> out =
            co_await awaitPromise<std::vector<PeerStats>>(webrtc_, "get-stats", nullptr, read);
        // Checked again because a close during the wait may have cleared `webrtc_`, which
        // `addSelectedPair` reads.
        if (closed_) throw std::runtime_error("webrtc: closed");
        addSelectedPair(out);
        co_return out;
    }

    QCoro::Task<void> close() override {
        auto self = shared_from_this();
        // A second call returns at once, even while the first is still waiting for the agent.
        if (closed_) co_return;
        // Set before the first suspension, so events already on their way to the event loop are
        // ignored from this moment.
        closed_ = true;
        connectTimer_.cancel();
        disconnectSignals();
        GObject* agent = niceAgent();
        const NiceCloseAsync closeAgent = agent ? niceCloseAsync() : nullptr;
        if (agent && closeAgent) {
            Completer<> closedAgent;
            // The callback owns this copy and deletes it. If the wait below times out first, a
            // late callback still finds a valid completer, because it depends on nothing in the
            // coroutine's frame.
            auto* done = new Completer<>(closedAgent);
            closeAgent(
                agent,
                [](GObject*, void*, gpointer data) {
                    auto* d = static_cast<Completer<>*>(data);
                    Completer<> copy = *d;
                    delete d;
                    postToEventLoop([copy]() mutable { copy.complete(); });
                },
                done);
            g_object_unref(agent);
            try {
                // Bounds the wait for the relay allocations to be released: an agent that never
                // answers delays the teardown by 1.5 seconds at most and does not prevent it.
                co_await withTimeout(clock_, std::chrono::milliseconds(1500),
                                     awaitShared(closedAgent.task()));
            } catch (const TimeoutException&) {  // NOLINT(bugprone-empty-catch): tear down anyway
            }
        } else if (agent) {
            g_object_unref(agent);
        }
        teardown();
    }

private:
    // webrtcbin reports no transport or candidate statistics for a connection that carries data
    // channels only, so the selected pair comes from the ICE agent, written as the statistics
    // would name it: a transport entry naming the pair, the pair, and its two candidates.
    void addSelectedPair(std::vector<PeerStats>& out) const {
        // Walks from the SCTP transport through DTLS to ICE. Each step returns a new reference,
        // released as soon as the next object is held. Before the data transport exists the first
        // step gives null and no pair is added.
        GObject* sctp = nullptr;
        g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
        if (!sctp) return;
        GObject* dtls = nullptr;
        g_object_get(sctp, "transport", &dtls, nullptr);
        g_object_unref(sctp);
        if (!dtls) return;
        GObject* iceTransport = nullptr;
        g_object_get(dtls, "transport", &iceTransport, nullptr);
        g_object_unref(dtls);
        if (!iceTransport) return;
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        GstWebRTCICECandidateStats* local = nullptr;
        GstWebRTCICECandidateStats* remote = nullptr;
        GstWebRTCICEStream* stream = nullptr;
        // Looked up first because reading an unknown property makes GObject log a warning. Without
        // the property no stream is found, and the statistics stay as they were.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceTransport), "stream")) {
            g_object_get(iceTransport, "stream", &stream, nullptr);
        }
        if (ice && stream) gst_webrtc_ice_get_selected_pair(ice, stream, &local, &remote);
        if (stream) gst_object_unref(stream);
        if (local && remote) {
            const std::string pair = "selected-pair";
            // The entries refer to each other by fixed ids: the transport names "selected-pair",
            // and that pair names "selected-local" and "selected-remote", so a reader can follow
            // them from the transport to the candidate types.
            out.push_back({"transport", "ice-transport", {{"selectedCandidatePairId", pair}}});
            out.push_back({"candidate-pair",
                           pair,
                           {{"localCandidateId", "selected-local"},
                            {"remoteCandidateId", "selected-remote"},
                            {"state", "succeeded"},
                            {"nominated", true}}});
            for (auto [id, c] :
                 {std::pair{"selected-local", local}, std::pair{"selected-remote", remote}}) {
                // The fields are copied into JSON before the candidate records are freed below;
                // missing text becomes an empty string.
                Json values = {{"candidateType", c->type ? c->type : ""},
                               {"address", c->ipaddr ? c->ipaddr : ""},
                               {"port", c->port}};
                out.push_back(
                    {id == std::string("selected-local") ? "local-candidate" : "remote-candidate",
                     id, std::move(values)});
            }
        }
        // Reached whether or not both candidates were found, so a lone one is released too.
        if (local) gst_webrtc_ice_candidate_stats_free(local);
        if (remote) gst_webrtc_ice_candidate_stats_free(remote);
        if (ice) gst_object_unref(ice);
        g_object_unref(iceTransport);
    }

    // Returns a new reference that the caller must release, or null when the element, its ICE
    // object or the "agent" property is absent.
    GObject* niceAgent() const {
        if (!webrtc_) return nullptr;
        GObject* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (!ice) return nullptr;
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
            g_object_get(ice, "agent", &agent, nullptr);
        }
        g_object_unref(ice);
        return agent;
    }

    void configureIce() {
        GObject* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (!ice) return;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
        }
        // With no addresses listed nothing is added, and libnice finds the local interfaces by
        // itself.
        for (const std::string& address : options_.localAddresses) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
        }
        g_object_unref(ice);
        if (GObject* agent = niceAgent()) {
            // Turns off port mapping and TCP candidates. Keepalives become connectivity checks
            // that expect an answer, so a peer that has vanished is noticed.
            g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "keepalive-conncheck", TRUE,
                         nullptr);
            g_object_unref(agent);
        }
    }

    void addServers(const Json& iceServers) {
        if (!iceServers.is_array()) return;
        bool stunSet = false;
        for (const Json& server : iceServers) {
            if (!server.is_object()) continue;
            std::vector<std::string> urls;
            // The field may be one text or a list; a missing one reads as null, matches neither
            // branch and leaves the server without URLs.
            const Json u = server.value("urls", Json());
            if (u.is_string()) urls.push_back(u.get<std::string>());
            if (u.is_array()) {
                for (const Json& x : u) {
                    if (x.is_string()) urls.push_back(x.get<std::string>());
                }
            }
            const Json user = server.value("username", Json());
            const Json credential = server.value("credential", Json());
            for (const std::string& url : urls) {
                // webrtcbin has a single STUN property, so the first STUN URL wins. A later one
                // falls through to the TURN branch, which refuses its scheme. TURN servers are
                // added one after another.
                if (auto stun = WebRtcTransport::stunServerUrl(url); stun && !stunSet) {
                    g_object_set(webrtc_, "stun-server", stun->c_str(), nullptr);
                    stunSet = true;
                } else if (auto turn = WebRtcTransport::turnServerUrl(
                               url, user.is_string() ? user.get<std::string>() : "",
                               credential.is_string() ? credential.get<std::string>() : "")) {
                    gboolean added = FALSE;
                    g_signal_emit_by_name(webrtc_, "add-turn-server", turn->c_str(), &added);
                }
            }
        }
    }

    // Returns the description as SDP text without applying it; the caller still has to pass it to
    // `setLocalDescription`.
    QCoro::Task<std::string> describe(const char* action, const char* field) {
        auto self = shared_from_this();
        if (closed_) throw std::runtime_error("webrtc: closed");
        // Copied into the reader, which runs later on a GStreamer thread.
        std::string key = field;
        auto read = [key](const GstStructure* reply) {
            GstWebRTCSessionDescription* desc = nullptr;
            if (!reply ||
                !gst_structure_get(reply, key.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                   nullptr) ||
                !desc) {
                // Thrown inside the promise callback and caught there, so the awaiting caller sees
                // "webrtc: no offer" for a missing offer.
                throw std::runtime_error("no " + key);
            }
            gchar* text = gst_sdp_message_as_text(desc->sdp);
            std::string sdp = text ? text : "";
            g_free(text);
            // The structure handed out a copy, so both it and the text made from it are released
            // here.
            gst_webrtc_session_description_free(desc);
            return sdp;
        };
        co_return co_await awaitPromise<std::string>(webrtc_, action, nullptr, read);
    }

    QCoro::Task<void> setDescription(const char* action, SdpType type, std::string sdp) {
        auto self = shared_from_this();
        if (closed_) throw std::runtime_error("webrtc: closed");
        GstSDPMessage* message = nullptr;
        // Text that cannot be parsed fails before webrtcbin sees it, which leaves the connection's
        // negotiation state unchanged.
        if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
            if (message) gst_sdp_message_free(message);
            throw std::runtime_error("webrtc: unreadable session description");
        }
        // Takes ownership of `message`, so from here on freeing the description frees both.
        GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
            type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER,
            message);
        // Success carries no data, but `awaitPromise` needs a value to complete with, hence the
        // constant.
        auto read = [](const GstStructure*) { return true; };
        // Keeps the failure until the description has been freed, so success and failure share one
        // release.
        std::exception_ptr failure;
        try {
            co_await awaitPromise<bool>(webrtc_, action, desc, read);
        } catch (...) {
            failure = std::current_exception();
        }
        gst_webrtc_session_description_free(desc);
        if (failure) std::rethrow_exception(failure);
    }

    void emitState(State state) {
        // Handled before the duplicate check, so reaching `Connected` stops the connect timer in
        // any case.
        if (state == State::Connected) {
            everConnected_ = true;
            connectTimer_.cancel();
        }
        // Repeats are swallowed, and the starting value means an initial `New` is not reported. If
        // the timer has reported `Failed`, a `Failed` from webrtcbin adds nothing, but a late
        // `Connected` still gets through.
        if (state == reported_) return;
        reported_ = state;
        if (onState) onState(state);
    }

    static void onIceCandidateGst(GstElement*, guint line, const gchar* text, gpointer data) {
        // webrtcbin supplies a line index and no media id, so the middle field stays empty.
        IceCandidate candidate{text ? text : "", std::nullopt, static_cast<int>(line)};
        post(*static_cast<std::weak_ptr<GstConnection>*>(data),
             [candidate = std::move(candidate)](GstConnection& c) {
                 if (!c.closed_ && c.onIceCandidate) c.onIceCandidate(candidate);
             });
    }
    static void onConnectionStateGst(GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &s, nullptr);
        // The state is fixed on GStreamer's thread, so each posted event carries the value read at
        // its own notification.
        const State state = connectionState(s);
        post(*static_cast<std::weak_ptr<GstConnection>*>(data), [state](GstConnection& c) {
            if (!c.closed_) c.emitState(state);
        });
    }
    static void onDataChannelGst(GstElement*, GstWebRTCDataChannel* raw, gpointer data) {
        // Connected here, on GStreamer's thread, so that no message is lost before the owner
        // sees the channel; the channel may already be open.
        auto channel = std::make_shared<GstChannel>(raw);
        channel->connect();
        post(*static_cast<std::weak_ptr<GstConnection>*>(data), [channel](GstConnection& c) {
            // Nobody would take the channel, so it is closed instead of being left open with its
            // events piling up in the queue.
            if (c.closed_ || !c.onDataChannel) {
                startDetached(channel->close(), "close an unwanted channel");
                return;
            }
            c.onDataChannel(channel);
            // Comes after the owner's callback, which is its chance to set the channel's handlers;
            // the queued events are delivered to them now.
            channel->announced();
        });
    }

    void disconnectSignals() {
        if (!webrtc_) return;
        for (auto fn : {reinterpret_cast<gpointer>(onIceCandidateGst),
                        reinterpret_cast<gpointer>(onConnectionStateGst),
                        reinterpret_cast<gpointer>(onDataChannelGst)}) {
            g_signal_handlers_disconnect_matched(webrtc_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn,
                                                 nullptr);
        }
    }

    // Safe to repeat: `close` ends with it and the destructor runs it again, when the null
    // pipeline makes it do nothing more.
    void teardown() {
        closed_ = true;
        connectTimer_.cancel();
        disconnectSignals();
        if (pipeline_) {
            // GStreamer requires an element to be in the NULL state before its last reference
            // goes; the change also stops the streaming threads.
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            // Released together with the pipeline that owned it, so the borrowed pointer must not
            // remain.
            webrtc_ = nullptr;
        }
    }

    WebRtcTransportOptions options_;
    // Held by reference: the clock has to outlive the connection.
    Clock& clock_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;  // owned by the pipeline
    TimerHandle connectTimer_;
    bool closed_ = false;
    // Stays true after a later disconnection, which keeps the connect timer's verdict limited to
    // the first attempt.
    bool everConnected_ = false;
    State reported_ = State::New;
};

}  // namespace

WebRtcTransport::WebRtcTransport(WebRtcTransportOptions options) : options_(std::move(options)) {
    initGStreamer();
}

std::shared_ptr<PeerConnection> WebRtcTransport::createConnection(const Json& iceServers) {
    auto connection = std::make_shared<GstConnection>(
        options_, options_.clock ? *options_.clock : Clock::system());
    // Separate from construction because it needs the shared pointer to exist. If it throws, the
    // connection is destroyed on the way out and the caller gets the exception.
    connection->start(iceServers);
    return connection;
}

std::optional<std::string> WebRtcTransport::stunServerUrl(const std::string& url) {
    if (url.rfind("stun:", 0) != 0) return std::nullopt;
    std::string rest = url.substr(5);
    if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
    if (rest.empty()) return std::nullopt;
    return "stun://" + rest;
}

std::optional<std::string> WebRtcTransport::turnServerUrl(const std::string& url,
                                                          const std::string& username,
                                                          const std::string& credential) {
    std::string scheme;
    // The colon is part of the comparison, so "turns:host" does not pass as "turn:".
    if (url.rfind("turn:", 0) == 0) {
        scheme = "turn";
    } else if (url.rfind("turns:", 0) == 0) {
        scheme = "turns";
    } else {
        return std::nullopt;
    }
    // Skips the scheme and its colon, 5 characters for "turn" and 6 for "turns". Port and query
    // stay in `rest` unchanged.
    std::string rest = url.substr(scheme.size() + 1);
    if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
    if (rest.empty() || username.empty()) return std::nullopt;
    return scheme + "://" + percentEncode(username) + ":" + percentEncode(credential) + "@" + rest;
}

}  // namespace lumavine
