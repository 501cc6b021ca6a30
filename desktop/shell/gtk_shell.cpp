// The window on GTK 3 and WebKitGTK, built as the module the window process loads (see
// window_shell.h). Everything GTK happens on the thread that opened the shell (the main thread);
// the other threads hand their calls over as idle callbacks of the default main context.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/util/mutex.h"
#include "desktop/shell/navigation.h"
#include "desktop/shell/picker.h"
#include "desktop/shell/window_shell.h"

namespace qb::desktop::shell {

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 720;

class GtkShell;

// One open picker: the page's pending reply and the dialog.
struct PickerRun {
  GtkShell* shell = nullptr;
  PickRequest request;
  // The run holds its own references to the reply, the context and the dialog, and
  // on_picker_response drops them.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  GtkFileChooserNative* dialog = nullptr;
};

// Holds one web view in one top-level window. Calls from other threads pass through on_gtk, and
// the static signal handlers get the object back from their data pointer. Both keep a bare pointer
// to it, so the object must outlive them.
class GtkShell final : public WindowShell {
 public:
  // Must run on the thread that will run the GTK loop, since its id is stored here. The signals
  // are connected before the load starts, so no early event is missed.
  explicit GtkShell(WindowOptions options)
      : gtk_thread_(std::this_thread::get_id()),
        trace_(options.trace),
        origin_(origin_of(options.page_url)),
        picker_(std::move(options.picker)) {
    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, std::string(kPickerHandler).c_str(), nullptr);
    // The part after "::" limits the signal to messages for this one handler name.
    const std::string signal = "script-message-with-reply-received::" + std::string(kPickerHandler);
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(&GtkShell::on_picker_message), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Quillbay");
    gtk_window_set_role(GTK_WINDOW(window_), "main");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Shows only the view inside; the window itself stays hidden until show_main_window.
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, options.page_url.c_str());
  }

  void set_hooks(WindowHooks hooks) EXCLUDES(mu_) override {
    util::MutexLock lock(mu_);
    hooks_ = std::move(hooks);
  }

  void show_main_window() override {
    on_gtk([this] {
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
      trace("window shown");
    });
  }

  // Copies the text, as a queued call may run after the caller's buffer is gone. Scripts that come
  // before the first finished load wait in their order.
  void run_script(std::string_view script) override {
    on_gtk([this, text = std::string(script)] {
      if (!loaded_) {
        pending_scripts_.push_back(text);
        return;
      }
      evaluate(text);
    });
  }

  // Blocks until end_loop makes GTK quit. The lock is taken only afterwards, because handlers take
  // mu_ while the loop runs.
  int run_loop() EXCLUDES(mu_) override {
    gtk_main();
    util::MutexLock lock(mu_);
    return code_.value_or(0);
  }

  void end_loop(int code) EXCLUDES(mu_) override {
    {
      util::MutexLock lock(mu_);
      // The first code wins: end_loop(1) and then end_loop(0) leaves 1.
      if (!code_) code_ = code;
    }
    // Queued even on the GTK thread: a quit asked for before the loop runs then takes effect once
    // it starts.
    on_gtk([] { gtk_main_quit(); }, true);
  }

 private:
  // Runs `call` on the GTK thread: at once when already there, else as an idle callback.
  // `always_later`: queue even on the GTK thread (to leave a signal handler first).
  void on_gtk(std::function<void()> call, bool always_later = false) {
    if (!always_later && std::this_thread::get_id() == gtk_thread_) {
      call();
      return;
    }
    // GLib carries only a pointer, so the call moves to the heap; the destroy callback deletes it
    // once the source is removed.
    auto* boxed = new std::function<void()>(std::move(call));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void trace(const std::string& text) const {
    if (trace_) std::cout << "[shell] " << text << std::endl;
  }

  // Answers a copy, so the lock is free again before a hook runs; a hook may then call set_hooks
  // or end_loop without locking mu_ twice.
  WindowHooks hooks() EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    return hooks_;
  }

  // No callback is passed, so the script's result and errors are dropped.
  void evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // The close_requested hook decides what closing means; without one, closing ends the loop with
  // code 0.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->trace("window closed");
    if (auto hooks = self->hooks(); hooks.close_requested) {
      hooks.close_requested();
    } else {
      self->end_loop(0);
    }
    // TRUE keeps GTK from destroying the window, so window_ and view_ stay valid and can be shown
    // again.
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const char* title = webkit_web_view_get_title(view);
    // The page's address can carry "#token=" as its fragment, so the fragment stays out of the
    // trace.
    self->trace("page loaded " + without_fragment(uri != nullptr ? uri : "") +
                " title=" + (title != nullptr ? title : ""));
    // Only the first finished load releases the waiting scripts; from then on run_script evaluates
    // at once.
    if (self->loaded_) return;
    self->loaded_ = true;
    auto scripts = std::move(self->pending_scripts_);
    for (const auto& script : scripts) self->evaluate(script);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* self = static_cast<GtkShell*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    // Each case settles the decision with use or ignore, which is why TRUE is returned below.
    switch (decide_navigation(self->origin_, target,
                              type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      case Navigation::Follow:
        webkit_policy_decision_use(decision);
        break;
      case Navigation::OpenWithSystem:
        webkit_policy_decision_ignore(decision);
        self->trace("opened with the system " + without_fragment(target));
        if (auto hooks = self->hooks(); hooks.open_externally) hooks.open_externally(target);
        break;
      case Navigation::Refuse:
        webkit_policy_decision_ignore(decision);
        self->trace("refused " + without_fragment(target));
        break;
    }
    return TRUE;
  }

  // A page asked for a path. Only the window's own origin may ask, one picker at a time.
  static gboolean on_picker_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* page = webkit_web_view_get_uri(self->view_);
    // Compares the page shown now, as the view may have moved on since the window opened.
    if (origin_of(page != nullptr ? page : "") != self->origin_) {
      webkit_script_message_reply_return_error_message(reply, "the picker is not available here");
      return TRUE;
    }
    if (self->picker_open_) {
      webkit_script_message_reply_return_error_message(reply, "a picker is already open");
      return TRUE;
    }
    // Null for a value without a JSON form, such as undefined; the parser then gets an empty text.
    // The string is ours to free.
    char* text = jsc_value_to_json(value, 0);
    auto request = self->picker_.parse(text != nullptr ? text : "");
    g_free(text);
    if (!request) {
      webkit_script_message_reply_return_error_message(reply, request.error().c_str());
      return TRUE;
    }
    self->open_picker(std::move(*request), value, reply);
    return TRUE;
  }

  // Returns while the dialog is still open. The answer goes out in on_picker_response, which also
  // frees the run.
  void open_picker(PickRequest request, JSCValue* value, WebKitScriptMessageReply* reply) {
    const auto action =
        request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The message handler returns before the user chooses, so the reply and the context need
    // references of their own.
    auto* run = new PickerRun{this, std::move(request), webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), nullptr};
    run->dialog = gtk_file_chooser_native_new(run->request.title.c_str(), GTK_WINDOW(window_),
                                              action, "_Choose", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(run->dialog);
    gtk_file_chooser_set_select_multiple(chooser, run->request.multiple ? TRUE : FALSE);
    if (!run->request.default_path.empty()) {
      std::error_code ec;
      std::filesystem::path start = run->request.default_path;
      // A path that is no folder falls back to its parent: /a/b.txt starts in /a. If that is no
      // folder either, the chooser picks its own start. The error code keeps a failed lookup from
      // throwing.
      if (!std::filesystem::is_directory(start, ec)) start = start.parent_path();
      if (!start.empty() && std::filesystem::is_directory(start, ec))
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
    }
    for (const auto& filter : run->request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const auto& extension : filter.extensions)
        gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
      // The chooser takes over the new filter's floating reference, so nothing is released here.
      gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    g_signal_connect(run->dialog, "response", G_CALLBACK(&GtkShell::on_picker_response), run);
    picker_open_ = true;
    trace("picker opened");
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(run->dialog));
  }

  // Any response but accept leaves the list empty, and the page still gets an answer, so its
  // request does not stay pending.
  static void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* run = static_cast<PickerRun*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* it = files; it != nullptr; it = it->next) {
        paths.emplace_back(static_cast<const char*>(it->data));
        // The caller owns both the list and its strings, so each string is freed once copied.
        g_free(it->data);
      }
      g_slist_free(files);
    }
    const std::string answer = run->shell->picker_.answer(run->request, paths);
    JSCValue* result = jsc_value_new_from_json(run->context, answer.c_str());
    webkit_script_message_reply_return_value(run->reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(run->reply);
    g_object_unref(run->context);
    run->shell->picker_open_ = false;
    g_object_unref(run->dialog);
    // Deleted last, since the lines above reach the shell, the reply and the dialog through it.
    delete run;
  }

  const std::thread::id gtk_thread_;
  const bool trace_;
  // Fixed by the address the window opened with; links and picker requests are judged against it.
  const std::string origin_;
  const PickerCodec picker_;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // GTK thread only.
  bool loaded_ = false;
  // True from open_picker until the dialog's response; a second request in between is refused.
  bool picker_open_ = false;
  std::vector<std::string> pending_scripts_;
  // Any thread.
  // Header-only: the module still links none of our libraries.
  mutable util::Mutex mu_;
  WindowHooks hooks_ GUARDED_BY(mu_);
  // Empty until the first end_loop.
  std::optional<int> code_ GUARDED_BY(mu_);
};

}  // namespace

}  // namespace qb::desktop::shell

// C linkage and default visibility let the symbol be found by its plain name in the loaded module.
// Answers null with *error set on failure, else a new shell. The options are copied, so they need
// to live only through the call.
extern "C" __attribute__((visibility("default"))) qb::desktop::shell::WindowShell*
qb_window_shell_open(const qb::desktop::shell::WindowOptions* options, std::string* error) {
  using namespace qb::desktop::shell;
  // A symbol looked up by name carries no type, so this ties the signature to WindowModuleEntry at
  // compile time.
  static_assert(std::is_same_v<decltype(&qb_window_shell_open), WindowModuleEntry>);
  // Checked once here, as the picker handlers call both without asking.
  if (!options->picker.parse || !options->picker.answer) {
    *error = "the window module was given no picker";
    return nullptr;
  }
  // Unlike gtk_init, this reports a display that cannot be opened instead of ending the process.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    *error = "the display cannot be opened";
    return nullptr;
  }
  return new GtkShell(*options);
}
