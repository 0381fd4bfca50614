/*
 * Runs one GTK window whose WebKit view shows a page served from files held in memory, and carries
 * messages between that page and the program. A page message arrives on the main thread; calls and
 * page events run on executor threads, and their results return through a queue to be answered on
 * the main thread. Events for the page take the same queue and are sent only after the page has
 * said "ready". GTK and WebKit are touched on the main thread alone, so other threads hand it
 * tasks. Closing cancels the context, answers open dialogs, runs the shutdown hook, waits a
 * bounded time for calls, then ends the loop.
 */
#include "desktop/shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app_binding.h"
#include "utils/executor.h"
#include "utils/text.h"

namespace orvanta::desktop::shell {

namespace {

// C functions get this through data(), which works because a view of a whole literal is followed
// by a NUL. A view cut out of a longer string would not be.
constexpr std::string_view kScheme = "orvanta";
constexpr std::string_view kAppPrefix = "orvanta://app/";
// The signal detail after "::" in WebShell::Run must be spelled the same, or page messages reach
// no handler.
constexpr const char* kHandlerName = "orvanta";

// The view shows, or a navigation goes to, the app's own files.
bool onApp(const char* uri) { return uri && std::string_view(uri).starts_with(kAppPrefix); }

// Owns a GLib-allocated string.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// Accepts null, and returns a copy, so the caller may free the error straight afterwards.
std::string errorText(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// One folder dialog's answer, waited for on the caller's thread.
struct DialogAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> answer;
  GtkFileChooserNative* dialog = nullptr;  // main thread only

  // The first answer wins and later ones are ignored. This lets close() answer a dialog whose
  // posted showDialog may still run and answer again.
  void Set(Result<std::string> a) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer = std::move(a);
    }
    cv.notify_all();
  }
  // An answer set before the wait begins is not missed, because the predicate is tested before
  // sleeping. There is no time limit, so each path that drops a dialog has to call Set.
  Result<std::string> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

// WebKit reads a reply's value in the JavaScript context where it makes the values it hands over
// (a message's value, a script's result), one VM for the process that it drops after some seconds
// without use and makes anew when next needed. A value of any other context (VM) is walked there
// as if it were its own, which ends in a crash. A context WebKit handed over a value of less than
// this long ago is still its current one.
constexpr auto kReplyContextFresh = std::chrono::seconds(1);

// A pending reply to a script message, answered once on the main thread. WebKit's objects are
// the main thread's: the last reference must never be dropped on another.
using ReplyPtr = std::shared_ptr<WebKitScriptMessageReply>;

// Takes a reference of its own, since the signal's reply is only borrowed for the length of the
// handler. The shared_ptr gives that reference back when its last copy goes.
ReplyPtr holdReply(WebKitScriptMessageReply* reply) {
  return ReplyPtr(webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref);
}

// Has to be owned by a shared_ptr, because posted tasks and running calls keep it alive through
// shared_from_this(). GLib callbacks get a raw pointer instead, so Run must see them finished or
// removed before the object can go.
class WebShell final : public Shell, public std::enable_shared_from_this<WebShell> {
 public:
  explicit WebShell(Options options) : opts_(std::move(options)), log_(opts_.logger) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  ~WebShell() override;

  Result<int> Run();

  // ---- Shell ----
  void Emit(std::string_view name) override { queueEvent(name, std::nullopt); }
  void Emit(std::string_view name, const Json& value) override {
    // Serialised on the caller's thread, so the Json itself never crosses threads. The replace
    // handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
    queueEvent(name, value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  int64_t Listen(std::string_view name, std::function<void()> callback) override;
  void StopListening(int64_t id) override;
  Result<std::string> ChooseFolder() override;
  Error OpenAddress(const std::string& url) override;
  Error OpenPath(const std::string& path) override;
  void SetMinimumSize(int width, int height) override;

 private:
  // ---- The main thread's queue ----
  void post(std::function<void()> fn);
  static gboolean runPosted(gpointer self);

  // ---- Signals ----
  static void onScheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onViewClose(WebKitWebView*, gpointer self);
  static gboolean onSignal(gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer self);
  static void onEventSent(GObject* view, GAsyncResult* result, gpointer self);

  void serve(WebKitURISchemeRequest* request);
  void handleMessage(const Json& message, const ReplyPtr& reply);
  // Runs work on a call thread and answers reply with its result on the main thread. The reply
  // stays in pending_ meanwhile: the call thread sees only its number.
  void answerOnThread(std::string name, const ReplyPtr& reply, std::function<Result<Json>()> work);
  void answerPending(uint64_t id, const Result<Json>& result);
  // Answers reply: a failure with its text, a result with its JSON text (which the page parses),
  // made in WebKit's current context; when no value came from WebKit lately, a trivial script's
  // result names that context first, and the answers wait for it in order.
  void answer(const ReplyPtr& reply, const Result<Json>& result);
  // value came from WebKit just now: its context is WebKit's current one.
  void noteContext(JSCValue* value);
  static void onContextRenewed(GObject* view, GAsyncResult* result, gpointer self);
  void sendAnswers();
  void queueEvent(std::string_view name, std::optional<std::string> payload);
  void sendEvents();
  void showDialog(const std::shared_ptr<DialogAnswer>& answer);
  void close();

  Options opts_;
  slog::Logger log_;
  Context ctx_;
  CancelFunc cancel_;
  // Read once at construction, because it decides both the context's automation permission and a
  // property that the view takes only when it is built.
  const bool automation_ = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;

  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Null until the first value arrives. The reference held here also keeps a context that WebKit
  // has dropped alive, so a non-null pointer says nothing about being current; jsSeen_ decides
  // that.
  JSCContext* js_ = nullptr;  // WebKit's context of the latest value it handed over (a reference)
  std::chrono::steady_clock::time_point jsSeen_{};
  bool renewing_ = false;                                 // a script runs to name the context
  std::deque<std::pair<ReplyPtr, std::string>> answers_;  // results waiting for the context
  GMainLoop* loop_ = nullptr;
  // The main thread's own flag, set once by close(). closed_ is its atomic twin for the other
  // threads.
  bool closing_ = false;
  int status_ = 0;
  std::vector<guint> signalSources_;
  std::map<uint64_t, ReplyPtr> pending_;  // replies whose call runs on a call thread
  uint64_t nextPending_ = 0;

  // Tasks for the main thread, in order.
  std::mutex postMu_;
  std::deque<std::function<void()>> posted_;
  // True while an idle source for runPosted is waiting or running, so that many posts share one
  // source.
  bool postScheduled_ = false;
  // Once set, post() drops its task silently. Nothing may depend on a posted task running after
  // the loop has ended.
  bool postClosed_ = false;

  // Events waiting for the main thread; ready_ while the page listens.
  std::mutex eventMu_;
  std::deque<std::pair<std::string, std::optional<std::string>>> events_;
  std::atomic<bool> ready_ = false;
  std::atomic<bool> closed_ = false;

  std::mutex listenMu_;
  std::map<int64_t, std::pair<std::string, std::function<void()>>> listeners_;
  int64_t nextListener_ = 0;

  std::mutex dialogMu_;
  std::list<std::shared_ptr<DialogAnswer>> dialogs_;

  // Calls under way, for the bounded join.
  std::mutex callsMu_;
  std::condition_variable callsCv_;
  // Counts calls from before they are handed to the executor until their result is posted; close()
  // waits for it to reach 0.
  int calls_ = 0;

  // Last: the call threads, joined before the rest goes. A call runs on a waiting thread, or on a
  // new one when none waits.
  Executor executor_{Context::Background(),
                     {.idleName = "call", .limit = kCallThreads, .idleLimit = kCallThreadIdleLimit}};
};

// Run closes the executor too, so this is a second Close after a normal run and the only one when
// Run failed early.
WebShell::~WebShell() {
  executor_.Close();
  std::lock_guard lock(postMu_);
  posted_.clear();
}

// ---- The main thread's queue ----

void WebShell::post(std::function<void()> fn) {
  std::lock_guard lock(postMu_);
  if (postClosed_) return;
  posted_.push_back(std::move(fn));
  if (!postScheduled_) {
    postScheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &WebShell::runPosted, this, nullptr);
  }
}

gboolean WebShell::runPosted(gpointer self) {
  auto* s = static_cast<WebShell*>(self);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s->postMu_);
      if (s->posted_.empty()) {
        // Cleared under the same lock that found the queue empty. Otherwise a post() in between
        // would see the flag still set, add no source and leave its task lying.
        s->postScheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(s->posted_.front());
      s->posted_.pop_front();
    }
    // Run without the lock, so a task may itself post; the new task is then picked up by this same
    // loop.
    RunCatchingAll("shell main thread", fn);
  }
}

// ---- Running ----

Result<int> WebShell::Run() {
  if (!opts_.call) return Fail(Error("shell: no call function"));
  if (!gtk_init_check(nullptr, nullptr)) return Fail(Error("shell: cannot open the display"));

  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, kScheme.data(), &WebShell::onScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&WebShell::onAutomationStarted), this);
  }

  content_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr)) {
    return Fail(Error("shell: cannot register the message handler"));
  }
  g_signal_connect(content_, "script-message-with-reply-received::orvanta", G_CALLBACK(&WebShell::onMessage), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "settings", settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                       nullptr));
  // The view holds its own reference to the settings by now.
  g_object_unref(settings);
  // A new widget has a floating reference, which the window would otherwise take over. Owning one
  // here keeps view_ valid after the window is destroyed, until the unref further down.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebShell::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebShell::onLoadChanged), this);
  g_signal_connect(view_, "close", G_CALLBACK(&WebShell::onViewClose), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebShell::onDelete), this);
  gtk_widget_show_all(window_);

  signalSources_.push_back(g_unix_signal_add(SIGTERM, &WebShell::onSignal, this));
  signalSources_.push_back(g_unix_signal_add(SIGINT, &WebShell::onSignal, this));

  // Runs before the page loads and before the loop turns, so the hook can register listeners ahead
  // of the first page event. Events it emits at this point are dropped, as no page has said
  // "ready". It must not wait here for a posted task.
  if (opts_.startup) RunCatchingAll("shell start-up hook", [&] { opts_.startup(shared_from_this(), ctx_); });
  webkit_web_view_load_uri(view_, kStartPage.data());

  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);

  // Closed: nothing more reaches the main thread.
  {
    // Queued tasks hold a shared_ptr to this object, which holds the queue. Clearing breaks that
    // cycle, and the flag keeps a late post() from starting it again.
    std::lock_guard lock(postMu_);
    postClosed_ = true;
    posted_.clear();
  }
  // The replies still waiting are released here because this is the main thread.
  pending_.clear();
  answers_.clear();
  for (guint id : signalSources_) g_source_remove(id);
  gtk_widget_destroy(window_);
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(context_);
  g_main_loop_unref(loop_);
  // Let GTK finish what destroying the window started.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  answers_.clear();
  // Released only after the iterations above, since callbacks finishing there can still store a
  // context through noteContext.
  if (js_) g_object_unref(std::exchange(js_, nullptr));
  // A call counts as done slightly before its thread lets go of the shell. Joining here, while
  // Run's caller still holds the object, keeps a call thread from dropping the last reference and
  // destroying the executor from inside.
  executor_.Close();
  return status_;
}

// Reached from the window's close button, the page closing itself and the two signals, possibly
// more than once; only the first pass does anything. It runs on the main thread and blocks it
// while waiting for calls, so whatever a call could be waiting for from this thread has to be
// released first.
void WebShell::close() {
  if (closing_) return;
  closing_ = true;
  // Set before dialogMu_ is taken below. ChooseFolder tests it under that lock, so a new dialog is
  // either in the list swapped out here or sees the flag and returns at once.
  closed_ = true;
  ready_ = false;
  cancel_();
  {
    std::lock_guard lock(eventMu_);
    events_.clear();
  }
  // An open or still coming dialog answers "".
  std::list<std::shared_ptr<DialogAnswer>> dialogs;
  {
    std::lock_guard lock(dialogMu_);
    dialogs.swap(dialogs_);
  }
  for (auto& d : dialogs) {
    // Null when showDialog has not run yet. That later run sees closing_ and opens nothing.
    if (d->dialog) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->dialog));
      g_object_unref(d->dialog);
      d->dialog = nullptr;
    }
    d->Set(std::string());
  }
  // Only hidden: the window and its view must stay valid until Run destroys them after the loop.
  gtk_widget_hide(window_);

  status_ = 0;
  // Calls may still be running while the hook works. If it throws, the exit status becomes 1 and
  // closing goes on.
  if (opts_.shutdown) {
    try {
      status_ = opts_.shutdown();
    } catch (...) {
      log_.Error("shutdown hook raised", slog::String("err", CurrentExceptionText()));
      status_ = 1;
    }
  }

  std::unique_lock lock(callsMu_);
  // With the limit passed, a normal return would block without bound in Run's executor_.Close().
  // The process therefore ends at once, skipping destructors; the flush comes first because _exit
  // leaves stdio buffers unwritten.
  if (!callsCv_.wait_for(lock, opts_.joinLimit, [&] { return calls_ == 0; })) {
    log_.Error("calls still running at exit", slog::Int("calls", calls_));
    std::fflush(nullptr);
    _exit(status_);
  }
  lock.unlock();
  log_.Info("window closed", slog::Int("status", status_));
  g_main_loop_quit(loop_);
}

gboolean WebShell::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebShell*>(self)->close();
  // TRUE stops GTK's default handling, which would destroy the window while Run still has to use
  // it.
  return TRUE;
}

void WebShell::onViewClose(WebKitWebView*, gpointer self) { static_cast<WebShell*>(self)->close(); }

gboolean WebShell::onSignal(gpointer self) {
  static_cast<WebShell*>(self)->close();
  // The source stays installed so that its id is still valid when Run removes it.
  return G_SOURCE_CONTINUE;
}

// ---- Automation ----

void WebShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* s = static_cast<WebShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->opts_.applicationName.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that do not parse keep their 0: "1.4" gives 1, 4, 0 and a text without leading digits
  // gives 0, 0, 0.
  std::sscanf(s->opts_.applicationVersion.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&WebShell::onCreateWebView), self);
}

// Automation drives the one existing view instead of getting a new one, so it sees the same page
// as the user.
WebKitWebView* WebShell::onCreateWebView(WebKitAutomationSession*, gpointer self) {
  return static_cast<WebShell*>(self)->view_;
}

// ---- Serving ----

void WebShell::onScheme(WebKitURISchemeRequest* request, gpointer self) { static_cast<WebShell*>(self)->serve(request); }

// Answers a request from opts_.files by exact path, or with a not-found error. The host is checked
// too, so another host under the same scheme gets no file even if its path matches.
void WebShell::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = onApp(uri) && path ? opts_.files.find(std::string_view(path)) : opts_.files.end();
  if (file == opts_.files.end()) {
    log_.Warn("no such front-end file", slog::String("uri", uri ? uri : ""));
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string_view bytes = file->second;
  const std::string mime(MimeTypeOf(file->first));
  // The stream reads the bytes in place, without a copy or a free function, so the data behind
  // opts_.files has to outlive every response.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), gssize(bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  // With nosniff the browser goes by the stated type, so a file extension missing from MimeTypeOf
  // can keep a script or style sheet from loading.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- Navigation ----

gboolean WebShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* s = static_cast<WebShell*>(self);
  // Leaves responses to WebKit's default. It must come before the cast below, which holds only for
  // navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation inside the app is let through. A new window is refused even for an app
  // address, since the shell has just one view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && onApp(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  s->log_.Warn(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window refused" : "navigation refused",
               slog::String("uri", uri ? uri : ""));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Events queued for the old page but not yet sent are dropped as well, because sendEvents tests
// ready_ again.
void WebShell::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new page listens only once it says "ready".
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebShell*>(self)->ready_ = false;
}

// ---- Messages from the page ----

gboolean WebShell::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
  auto* s = static_cast<WebShell*>(self);
  // Done before any refusal, so the context counts as fresh for whatever answer follows.
  s->noteContext(value);
  ReplyPtr held = holdReply(reply);
  if (s->closing_) {
    s->answer(held, Fail(Error("the window is closing")));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(s->view_);
  if (!onApp(uri)) {
    s->log_.Warn("message refused, the page is not the app", slog::String("uri", uri ? uri : ""));
    s->answer(held, Fail(Error("message refused: the page is not the app")));
    return TRUE;
  }
  // The text is null for a value with no JSON form, such as undefined, and parsing bad text gives
  // a discarded value instead of throwing. Neither is an object, so handleMessage answers "unknown
  // message".
  GString_ text(jsc_value_to_json(value, 0));
  Json message = text ? Json::parse(text.get(), nullptr, false) : Json();
  s->handleMessage(message, held);
  return TRUE;
}

// Picks the action by "kind" and answers each message exactly once. A known kind with a missing or
// mistyped field falls through to the "unknown message" answer at the end. Calls and events go to
// a call thread; the other kinds are answered here and must stay quick.
void WebShell::handleMessage(const Json& message, const ReplyPtr& reply) {
  auto field = [&](const char* key) -> const Json* {
    if (!message.is_object()) return nullptr;
    auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  const Json* kind = field("kind");
  const std::string k = kind && kind->is_string() ? kind->get<std::string>() : "";
  if (k == "call") {
    const Json* method = field("method");
    const Json* args = field("args");
    if (method && method->is_string()) {
      std::string name = method->get<std::string>();
      // Missing args become an empty array: {"kind":"call","method":"m"} ends up as call("m", []).
      // Name and arguments are copied, because the message is gone by the time the thread runs.
      answerOnThread("call " + name, reply, [this, name, args = args ? *args : Json::array()] {
        return opts_.call(name, args);
      });
      return;
    }
  } else if (k == "event") {
    const Json* name = field("name");
    if (name && name->is_string()) {
      answerOnThread("page event", reply, [this, n = name->get<std::string>()]() -> Result<Json> {
        // Callbacks are copied out and run without the lock, so they may call Listen or
        // StopListening themselves. They run one after another in the order of their ids, and an
        // exception from one skips the rest and becomes the page's error.
        std::vector<std::function<void()>> calls;
        {
          std::lock_guard lock(listenMu_);
          for (const auto& [id, l] : listeners_) {
            if (l.first == n) calls.push_back(l.second);
          }
        }
        for (auto& c : calls) c();
        return Json(nullptr);
      });
      return;
    }
  } else if (k == "open") {
    // The page's links to outside: only http(s) addresses, through the default program.
    const Json* url = field("url");
    if (url && url->is_string()) {
      Error err = OpenAddress(url->get<std::string>());
      answer(reply, err ? Result<Json>(Fail(std::move(err))) : Result<Json>(Json(nullptr)));
      return;
    }
  } else if (k == "ready") {
    // From here on queueEvent accepts events, until the next page load or the close.
    ready_ = true;
    answer(reply, Json(nullptr));
    return;
  } else if (k == "error") {
    auto text = [&](const char* key) {
      const Json* v = field(key);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) -> int64_t {
      const Json* v = field(key);
      if (!v || !v->is_number()) return 0;
      if (v->is_number_integer()) return v->get<int64_t>();
      const double d = v->get<double>();
      // Keeps the conversion within int64_t: 12.7 gives 12, while a negative number, NaN or 1e15
      // gives 0.
      return d >= 0 && d < 1e15 ? int64_t(d) : 0;
    };
    log_.Error("page error", slog::String("message", text("message")), slog::String("source", text("source")),
               slog::Int("line", number("line")), slog::Int("column", number("column")));
    answer(reply, Json(nullptr));
    return;
  }
  answer(reply, Fail(Error("unknown message")));
}

void WebShell::answerOnThread(std::string name, const ReplyPtr& reply, std::function<Result<Json>()> work) {
  {
    std::lock_guard lock(callsMu_);
    // Counted before the hand-over, as the new thread may finish and count down before Go returns.
    ++calls_;
  }
  const uint64_t id = nextPending_++;
  pending_.emplace(id, reply);
  auto self = shared_from_this();
  Error err = executor_.Go(name, [self, name, id, work = std::move(work)](const Context&) {
    // Only a starting value; either work() or one of the handlers replaces it.
    Result<Json> result = Fail(Error("no result"));
    try {
      result = work();
    } catch (const std::exception& e) {
      self->log_.Error("call raised", slog::String("call", name), slog::String("err", e.what()));
      result = Fail(Error(e.what()));
    } catch (...) {
      self->log_.Error("call raised", slog::String("call", name), slog::String("err", "unknown exception"));
      result = Fail(Error("unknown exception"));
    }
    // Posted before the count goes down, so once close() sees 0 no call has a result left to post.
    self->post([self, id, result = std::move(result)] { self->answerPending(id, result); });
    {
      std::lock_guard lock(self->callsMu_);
      --self->calls_;
    }
    self->callsCv_.notify_all();
  });
  // The task was not started, so the count and the pending entry are undone here and the page gets
  // the error directly.
  if (err) {
    {
      std::lock_guard lock(callsMu_);
      --calls_;
    }
    pending_.erase(id);
    answer(reply, Fail(err));
  }
}

void WebShell::answerPending(uint64_t id, const Result<Json>& result) {
  auto it = pending_.find(id);
  // The number is used up by the first answer, so a second one for the same call finds nothing and
  // does nothing.
  if (it == pending_.end()) return;
  const ReplyPtr reply = std::move(it->second);
  pending_.erase(it);
  answer(reply, result);
}

void WebShell::answer(const ReplyPtr& reply, const Result<Json>& result) {
  // An error is passed as plain text and needs no JavaScript value, so it goes out at once and can
  // overtake results still waiting in answers_.
  if (!result) {
    webkit_script_message_reply_return_error_message(reply.get(), result.error().Text().c_str());
    return;
  }
  answers_.emplace_back(reply, result->dump(-1, ' ', false, Json::error_handler_t::replace));
  if (renewing_) return;
  // A message answered 0.4 s after the last value goes straight out. After 1.5 s the script below
  // runs first, and results arriving meanwhile just join the queue.
  if (js_ && std::chrono::steady_clock::now() - jsSeen_ < kReplyContextFresh) {
    sendAnswers();
    return;
  }
  renewing_ = true;
  static constexpr std::string_view script = "null";
  webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      &WebShell::onContextRenewed, this);
}

void WebShell::noteContext(JSCValue* value) {
  JSCContext* context = value ? jsc_value_get_context(value) : nullptr;
  if (!context) return;
  // The pointer is borrowed from the value, so a new context is referenced before the old one is
  // let go. The time is renewed even when the context is unchanged.
  if (context != js_) {
    g_object_ref(context);
    if (js_) g_object_unref(js_);
    js_ = context;
  }
  jsSeen_ = std::chrono::steady_clock::now();
}

void WebShell::onContextRenewed(GObject* view, GAsyncResult* result, gpointer self) {
  auto* s = static_cast<WebShell*>(self);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // Cleared on both paths; left set, each later result would queue without anything to send it.
  s->renewing_ = false;
  if (value) {
    s->noteContext(value);
    g_object_unref(value);
    s->sendAnswers();
    return;
  }
  // The page runs no script (it is going): nothing is left to read the answers.
  const std::string text = "the page did not answer: " + errorText(error);
  if (error) g_error_free(error);
  s->log_.Warn("answers dropped", slog::String("err", text));
  // The queue is emptied before replying, so each reply is answered once and a later result starts
  // with a new script.
  for (auto& [reply, json] : std::exchange(s->answers_, {})) {
    webkit_script_message_reply_return_error_message(reply.get(), text.c_str());
  }
}

// Call only right after the context was found fresh or was renewed. The page receives each result
// as a string of JSON text.
void WebShell::sendAnswers() {
  if (!js_) return;
  for (auto& [reply, json] : std::exchange(answers_, {})) {
    JSCValue* value = jsc_value_new_string(js_, json.c_str());
    webkit_script_message_reply_return_value(reply.get(), value);
    g_object_unref(value);
  }
}

// ---- Events to the page ----

void WebShell::queueEvent(std::string_view name, std::optional<std::string> payload) {
  if (closed_ || !ready_) {
    log_.Debug("event dropped, page not listening", slog::String("event", name));
    return;
  }
  {
    std::lock_guard lock(eventMu_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  // One task is posted per event, but the first to run sends all that are queued: with three
  // events waiting, it sends three and the other two tasks find nothing.
  post([self = shared_from_this()] { self->sendEvents(); });
}

void WebShell::sendEvents() {
  std::deque<std::pair<std::string, std::optional<std::string>>> events;
  {
    std::lock_guard lock(eventMu_);
    events.swap(events_);
  }
  // Arguments are numbers, strings and dictionaries only: an event without a value calls with a
  // literal null instead of a payload argument.
  static constexpr std::string_view withValue = "window.__orvanta.emit(name, payload);";
  static constexpr std::string_view withoutValue = "window.__orvanta.emit(name, null);";
  for (auto& [name, payload] : events) {
    if (closing_ || !ready_) {
      log_.Debug("event dropped, page not listening", slog::String("event", name));
      continue;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // Name and payload travel as arguments rather than as part of the script text, so quotes or
    // line breaks in them need no escaping.
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    if (payload) g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload->c_str()));
    const std::string_view body = payload ? withValue : withoutValue;
    webkit_web_view_call_async_javascript_function(view_, body.data(), gssize(body.size()),
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   &WebShell::onEventSent, this);
  }
}

// A sent event's result also counts as a sign of the current context, so regular events spare
// answer() its extra script.
void WebShell::onEventSent(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    static_cast<WebShell*>(self)->noteContext(value);
    g_object_unref(value);
  }
  if (error) {
    static_cast<WebShell*>(self)->log_.Warn("event not delivered", slog::String("err", errorText(error)));
    g_error_free(error);
  }
}

// Ids start at 1 and are not reused, so 0 can stand for no listener. The callback runs on a call
// thread, and two page events may run it at the same time.
int64_t WebShell::Listen(std::string_view name, std::function<void()> callback) {
  std::lock_guard lock(listenMu_);
  listeners_[++nextListener_] = {std::string(name), std::move(callback)};
  return nextListener_;
}

// An unknown id is ignored. A page event that has already copied the callback can still run it
// after this returns.
void WebShell::StopListening(int64_t id) {
  std::lock_guard lock(listenMu_);
  listeners_.erase(id);
}

// ---- The folder dialog ----

Result<std::string> WebShell::ChooseFolder() {
  auto answer = std::make_shared<DialogAnswer>();
  {
    std::lock_guard lock(dialogMu_);
    if (closed_) return std::string();
    dialogs_.push_back(answer);
  }
  post([self = shared_from_this(), answer] { self->showDialog(answer); });
  return answer->Wait();
}

void WebShell::showDialog(const std::shared_ptr<DialogAnswer>& answer) {
  if (closing_) {
    answer->Set(std::string());
    return;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Choose a folder", GTK_WINDOW(window_),
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  // Start in the home folder rather than the recent files, where a typed path selects nothing.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  answer->dialog = dialog;
  struct Response {
    WebShell* shell;
    std::shared_ptr<DialogAnswer> answer;
  };
  auto* data = new Response{this, answer};
  // The signal data belongs to the closure and is deleted with it, whether the dialog ended by a
  // response or was destroyed by close().
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
        auto* r = static_cast<Response*>(p);
        std::string path;
        if (response == GTK_RESPONSE_ACCEPT) {
          GString_ name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
          if (name) path = name.get();
        }
        {
          std::lock_guard lock(r->shell->dialogMu_);
          // Off the list first, so that close() no longer finds this dialog and does not release
          // it a second time.
          r->shell->dialogs_.remove(r->answer);
        }
        r->answer->dialog = nullptr;
        r->answer->Set(std::move(path));
        // Comes last, because the end of the dialog also ends the closure that owns r.
        g_object_unref(d);
      }),
      data, +[](gpointer p, GClosure*) { delete static_cast<Response*>(p); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- Opening ----

Error WebShell::OpenAddress(const std::string& url) {
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  bool web = false;
  if (parsed) {
    const std::string scheme = ToLowerAscii(g_uri_get_scheme(parsed));
    const char* host = g_uri_get_host(parsed);
    web = (scheme == "http" || scheme == "https") && host && *host;
    g_uri_unref(parsed);
  }
  if (!web) return Errorf("not a web address: {}", Quote(url));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    Error err = Errorf("cannot open {}: {}", Quote(url), errorText(error));
    g_error_free(error);
    return err;
  }
  return {};
}

// Wants an absolute path that exists, since a file URI cannot be made from a relative one. The
// conversion also escapes special characters, so a space becomes %20.
Error WebShell::OpenPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0) {
    return Errorf("not an existing absolute path: {}", Quote(path));
  }
  GError* error = nullptr;
  GString_ uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) {
    Error err = Errorf("cannot open {}: {}", Quote(path), errorText(error));
    g_error_free(error);
    return err;
  }
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
    Error err = Errorf("cannot open {}: {}", Quote(path), errorText(error));
    g_error_free(error);
    return err;
  }
  return {};
}

void WebShell::SetMinimumSize(int width, int height) {
  // Returns before the size is applied. GDK_HINT_MIN_SIZE tells GTK to read just the two minimum
  // fields, and after the close the task does nothing.
  post([self = shared_from_this(), width, height] {
    if (!self->window_ || self->closing_) return;
    GdkGeometry hints{};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(self->window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  });
}

}  // namespace

// Goes by the last extension of the last path segment, ignoring case: "/a/app.min.JS" gives
// text/javascript, while "/v1.2/LICENSE" has no dot in its name and gives
// application/octet-stream. The returned views point at literals, so they stay valid.
std::string_view MimeTypeOf(std::string_view path) {
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {"css", "text/css"},          {"gif", "image/gif"},         {"htm", "text/html"},
      {"html", "text/html"},        {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},        {"js", "text/javascript"},    {"json", "application/json"},
      {"map", "application/json"},  {"mjs", "text/javascript"},   {"otf", "font/otf"},
      {"png", "image/png"},         {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},       {"woff", "font/woff"},        {"woff2", "font/woff2"},
  };
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = types.find(ToLowerAscii(name.substr(dot + 1)));
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// The returned function shares ownership of the app. The shell runs it on call threads, so several
// calls can be inside the same app at once.
CallFunc BoundCalls(std::shared_ptr<App> app) {
  return [app = std::move(app)](std::string_view method, const Json& args) { return Call(*app, method, args); };
}

// Blocks until the window has closed. The shared_ptr is needed because WebShell::Run uses
// shared_from_this().
Result<int> Run(Options options) {
  auto shell = std::make_shared<WebShell>(std::move(options));
  return shell->Run();
}

}  // namespace orvanta::desktop::shell
