// The shell on GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call happens on
// the window thread; other threads reach it only through post_to_window_thread.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "origin.h"
#include "page_assets.h"
#include "shell.h"

// Embedded set whose first file is the page interface script; run() decodes it and wraps it with
// the facility flags.
extern const kelm::shell::EmbeddedFileSet kelm_shell_api_script;

namespace kelm::shell {
namespace {

using Json = nlohmann::json;

// The signal detail "::kelm" in make_content_manager spells this name out again, so the two must
// change together.
constexpr const char* kMessageHandlerName = "kelm";

// Compact output with no indentation. Invalid UTF-8 inside a string is replaced instead of
// throwing, so an odd file name or error text still yields valid JSON text.
std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// GLib and WebKit return null for absent strings; this turns null into an empty view so it can be
// compared and concatenated.
std::string_view or_empty(const char* text) { return text == nullptr ? std::string_view{} : text; }

void warn(const std::string& text) { std::fprintf(stderr, "kelm: %s\n", text.c_str()); }

// Runs the heap-held task once; G_SOURCE_REMOVE detaches the source, after which GLib calls
// delete_posted_task on the same pointer.
gboolean run_posted_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Destroy notify of the idle source: frees the std::function allocated in post_to_window_thread
// once the source is destroyed.
void delete_posted_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// The task moves to the heap because the idle source outlives the caller's frame; the pointer
// belongs to the source from here on and is freed by delete_posted_task.
void post_to_window_thread(std::function<void()> task) {
    // Idle sources of one priority run in the order they were added, so tasks
    // (and events) keep their order.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_task, new std::function<void()>(std::move(task)),
                    delete_posted_task);
}

// ---------------------------------------------------------------------------
// Responder

struct Responder::State {
    // Referenced in the constructor and released exactly once, either by the answer task in
    // send_envelope or by the destructor; nullptr means it has already been released.
    WebKitScriptMessageReply* reply = nullptr;  // touched on the window thread only
    // The JavaScript context the answer string is created in; referenced and released together
    // with reply.
    JSCContext* context = nullptr;
    // Set by the first resolve or reject from any thread; exchange lets only that one caller post
    // an answer.
    std::atomic<bool> answered{false};

    // Takes its own references so reply and context stay alive after the signal handler returns,
    // while a command answers later from any thread.
    State(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // Runs when the last Responder copy and any pending answer task have let go, possibly off the
    // window thread. A pending answer task holds the shared_ptr, so a non-null reply here means no
    // answer was ever posted.
    ~State() {
        if (reply == nullptr) return;
        // Never answered: let WebKit's own reply go, on the window thread.
        WebKitScriptMessageReply* left_reply = reply;
        JSCContext* left_context = context;
        // Captures the raw pointers by value, not this, because the State is gone by the time the
        // task runs.
        post_to_window_thread([left_reply, left_context] {
            webkit_script_message_reply_unref(left_reply);
            g_object_unref(left_context);
        });
    }
    // A copy would release reply and context a second time.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

namespace {

void send_envelope(const std::shared_ptr<Responder::State>& state, std::string envelope) {
    // exchange returns the earlier value, so the second and every later answer stops here without
    // posting anything.
    if (state->answered.exchange(true)) return;
    // The task holds the shared_ptr, keeping the State alive until it runs. It returns the value,
    // drops the local JSC value, then releases reply and context and nulls them so ~State finds
    // nothing left.
    post_to_window_thread([state, envelope = std::move(envelope)] {
        JSCValue* value = jsc_value_new_string(state->context, envelope.c_str());
        webkit_script_message_reply_return_value(state->reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(state->reply);
        g_object_unref(state->context);
        state->reply = nullptr;
        state->context = nullptr;
    });
}

}  // namespace

void Responder::resolve(std::string json_value) const {
    // json_value is spliced in as raw text, so it must already be JSON: resolve("\"a\"") sends
    // {"ok":true,"value":"a"}.
    send_envelope(state_, "{\"ok\":true,\"value\":" + json_value + "}");
}

void Responder::reject(std::string message) const {
    // The message is JSON-encoded: reject("no x") sends {"ok":false,"error":"no x"}, with any
    // quotes in the text escaped.
    send_envelope(state_, "{\"ok\":false,\"error\":" + to_json_text(message) + "}");
}

// ---------------------------------------------------------------------------
// Shell state

struct Shell::Impl {
    // The three facility flags are set by the with_ methods and baked into api_script by run;
    // changing them after run has no effect on the page.
    bool opener = false;
    bool intercept_links = false;
    bool dialogs = false;
    // Empty unless with_commands was called; when empty, every command not taken by a facility is
    // rejected as not found.
    CommandHandler commands;
    std::function<void()> closed_hook;

    // Copy taken by run; page requests and the window icon read their files from it.
    ShellConfig config;
    std::string api_script;
    // Ephemeral context created in run; the internal scheme handler is registered on it.
    WebKitWebContext* context = nullptr;
    // main_window and main_view are set by create_main_window and cleared by
    // on_main_window_destroyed; nullptr means no window.
    GtkWindow* main_window = nullptr;
    WebKitWebView* main_view = nullptr;
    // True only while gtk_main runs; emit reads it from any thread.
    std::atomic<bool> running{false};

    // All four must hold: the view is the main one, the window label is "main", and the view
    // currently shows an internal-origin URI. A view showing an outside URI, or any window
    // labelled otherwise, gets neither commands nor events.
    bool view_is_granted(WebKitWebView* view) const {
        return view != nullptr && view == main_view && config.window.label == "main" &&
               is_internal_origin(or_empty(webkit_web_view_get_uri(view)));
    }
};

namespace {

// ---------------------------------------------------------------------------
// Opener

Status launch_default_handler(const std::string& uri) {
    // No launch context is passed; GLib's error message, when there is one, goes into the failure
    // text.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "no default handler";
        g_clear_error(&error);
        return fail("cannot open " + uri + ": " + text);
    }
    return {};
}

// Used for new-window requests, where there is no caller to answer, so a refusal or launch failure
// is only logged.
void hand_over_web_link(const std::string& uri) {
    if (!is_web_link(uri)) {
        warn("refused to open " + uri);
        return;
    }
    if (Status opened = launch_default_handler(uri); !opened.ok()) warn(opened.error());
}

// Gives nullopt for a non-object, a missing key or a non-string value: {"url":5} has no text
// member "url".
std::optional<std::string> text_member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only a JSON boolean true counts; "true" as a string or 1 both give false.
bool flag_member(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Falls back to an empty object, so callers can call find on the result without checking its type.
Json options_member(const Json& args) {
    if (!args.is_object()) return Json::object();
    auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : Json::object();
}

// operation is the command name after "opener."; every branch answers the responder exactly once,
// the returns passing on the void answer calls.
void handle_opener(const std::string& operation, const Json& args, const Responder& responder) {
    if (operation == "open_url") {
        const std::optional<std::string> url = text_member(args, "url");
        if (!url) return responder.reject("opener.open_url needs a url");
        if (!is_web_link(*url)) {
            return responder.reject("opening " + *url + " is not allowed: only http, https, mailto and tel links");
        }
        Status opened = launch_default_handler(*url);
        return opened.ok() ? responder.resolve("null") : responder.reject(opened.error());
    }
    // Refused for any argument, without looking at it.
    if (operation == "open_path") return responder.reject("opening a local path is not allowed");
    if (operation == "reveal_item_in_dir") {
        const std::optional<std::string> path = text_member(args, "path");
        if (!path || !g_path_is_absolute(path->c_str())) return responder.reject("reveal needs an absolute path");
        if (!g_file_test(path->c_str(), G_FILE_TEST_EXISTS)) return responder.reject("no such item: " + *path);
        GFile* item = g_file_new_for_path(path->c_str());
        GFile* folder = g_file_get_parent(item);
        // g_file_get_parent gives null for a root such as "/", and then the item itself is opened.
        // For "/home/u/a.txt" the folder "/home/u" is opened; the item is not selected in it.
        char* folder_uri = g_file_get_uri(folder != nullptr ? folder : item);
        Status opened = launch_default_handler(folder_uri);
        g_free(folder_uri);
        if (folder != nullptr) g_object_unref(folder);
        g_object_unref(item);
        return opened.ok() ? responder.resolve("null") : responder.reject(opened.error());
    }
    // Any other operation is rejected with a message naming the full command.
    responder.reject("Command opener." + operation + " not found");
}

// ---------------------------------------------------------------------------
// Dialogs

struct DialogCall {
    // Allocated per dialog and deleted by on_file_dialog_response; the copied responder keeps the
    // page's call open until the user answers.
    Responder responder;
    bool multiple = false;
    bool directory = false;
    bool save = false;
};

// Each filter needs an object with an "extensions" array; other entries are skipped. A missing
// name gives the filter an empty name.
void add_filters(GtkFileChooser* chooser, const Json& options) {
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array()) return;
    for (const Json& entry : *filters) {
        const std::optional<std::string> name = text_member(entry, "name");
        auto extensions = entry.is_object() ? entry.find("extensions") : entry.end();
        if (!entry.is_object() || extensions == entry.end() || !extensions->is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.value_or("").c_str());
        for (const Json& extension : *extensions) {
            if (!extension.is_string()) continue;
            // GTK patterns are case-sensitive; "mp4" must also match "MP4".
            std::string pattern = "*.";
            // Letters become case pairs and glob metacharacters become "?", which matches any one
            // character there: "mp4" gives "*.[mM][pP]4" and "a*" gives "*.[aA]?".
            for (char c : extension.get<std::string>()) {
                if (g_ascii_isalpha(c)) {
                    pattern += '[';
                    pattern += g_ascii_tolower(c);
                    pattern += g_ascii_toupper(c);
                    pattern += ']';
                } else if (c == '*' || c == '?' || c == '[' || c == ']') {
                    pattern += '?';
                } else {
                    pattern += c;
                }
            }
            // A lone "*" means all files, so the built "*.?" is replaced by "*".
            if (extension.get<std::string>() == "*") pattern = "*";
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Cancel, or acceptance without a file name, resolves null. A multiple open resolves an array of
// paths; everything else resolves one path string. call is deleted and the dialog reference from
// show_file_dialog is released afterwards.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<DialogCall*>(data);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (call->multiple && !call->save) {
            answer = Json::array();
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            // File names need not be UTF-8; to_json_text replaces invalid bytes when the answer is
            // written.
            for (GSList* it = names; it != nullptr; it = it->next) answer.push_back(static_cast<char*>(it->data));
            g_slist_free_full(names, g_free);
        } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
            answer = name;
            g_free(name);
        }
    }
    call->responder.resolve(to_json_text(answer));
    delete call;
    g_object_unref(dialog);
}

// Save wins over directory, so {"directory":true} on a save still shows a save dialog. Multiple
// selection is turned on only for open, and filters are skipped when choosing a folder.
void show_file_dialog(GtkWindow* parent, bool save, const Json& options, const Responder& responder) {
    auto* call = new DialogCall{responder};
    call->save = save;
    call->multiple = flag_member(options, "multiple");
    call->directory = flag_member(options, "directory");
    GtkFileChooserAction action = save             ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : call->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = text_member(options, "title").value_or("");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, call->multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!call->directory) add_filters(chooser, options);
    // An existing directory becomes the start folder. Otherwise only a save dialog uses the path,
    // split into folder (if it exists) and proposed name: "/tmp/out.csv" starts in /tmp with name
    // out.csv. An open dialog ignores a file path.
    if (const std::optional<std::string> start = text_member(options, "defaultPath")) {
        if (g_file_test(start->c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, start->c_str());
        } else if (save) {
            char* base = g_path_get_basename(start->c_str());
            char* folder = g_path_get_dirname(start->c_str());
            if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
            gtk_file_chooser_set_current_name(chooser, base);
            g_free(base);
            g_free(folder);
        }
    }
    // show returns at once; the answer comes later from on_file_dialog_response, which now owns
    // call.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

enum class MessageKind { Message, Ask, Confirm };

struct MessageCall {
    Responder responder;
    MessageKind kind;
};

// A plain message resolves null whatever closed it. Ask and confirm resolve true only for OK or
// YES, so Escape or closing the window gives false.
void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<MessageCall*>(data);
    if (call->kind == MessageKind::Message) {
        call->responder.resolve("null");
    } else {
        call->responder.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true" : "false");
    }
    delete call;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A "warning" or "error" kind in options sets the icon; otherwise a message is info and ask or
// confirm is a question.
void show_message_dialog(GtkWindow* parent, MessageKind kind, const Json& args, const Responder& responder) {
    const std::string message = text_member(args, "message").value_or("");
    const Json options = options_member(args);
    const std::string kind_name = text_member(options, "kind").value_or("info");
    const GtkMessageType type = kind_name == "warning" ? GTK_MESSAGE_WARNING
                                : kind_name == "error" ? GTK_MESSAGE_ERROR
                                : kind == MessageKind::Message ? GTK_MESSAGE_INFO
                                                               : GTK_MESSAGE_QUESTION;
    // The text goes through "%s", so a "%" in the message is shown as is, not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", message.c_str());
    // With no title option, the parent window's title is used.
    const std::string title = text_member(options, "title").value_or(parent != nullptr ? gtk_window_get_title(parent) : "");
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (kind == MessageKind::Message) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(options, "okLabel").value_or("OK").c_str(),
                              GTK_RESPONSE_OK);
    } else {
        // Default labels are No/Yes for ask and Cancel/OK for confirm; cancelLabel and okLabel
        // override them.
        const bool ask = kind == MessageKind::Ask;
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              text_member(options, "cancelLabel").value_or(ask ? "No" : "Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(options, "okLabel").value_or(ask ? "Yes" : "OK").c_str(),
                              GTK_RESPONSE_OK);
    }
    // Enter activates the OK button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* call = new MessageCall{responder, kind};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog_response), call);
    gtk_widget_show(dialog);
}

// File dialogs read only options; message dialogs get the whole args, since "message" sits at the
// top level beside "options".
void handle_dialog(Shell::Impl& impl, const std::string& operation, const Json& args, const Responder& responder) {
    const Json options = options_member(args);
    if (operation == "open") return show_file_dialog(impl.main_window, false, options, responder);
    if (operation == "save") return show_file_dialog(impl.main_window, true, options, responder);
    if (operation == "message") return show_message_dialog(impl.main_window, MessageKind::Message, args, responder);
    if (operation == "ask") return show_message_dialog(impl.main_window, MessageKind::Ask, args, responder);
    if (operation == "confirm") return show_message_dialog(impl.main_window, MessageKind::Confirm, args, responder);
    responder.reject("Command dialog." + operation + " not found");
}

// ---------------------------------------------------------------------------
// Command bridge

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    // The handler always returns TRUE, telling WebKit the message is taken; each path either
    // answers the responder or passes it on to a facility or the program.
    auto& impl = *static_cast<Shell::Impl*>(data);
    // Built before any check so each rejection below answers through the same reply; a responder
    // dropped unanswered is released by ~State.
    Responder responder(std::make_shared<Responder::State>(reply, jsc_value_get_context(value)));

    // WebKit does not say which frame sent the message: the view must show our
    // own page (foreign content is never let in, see the navigation policy).
    if (!impl.view_is_granted(impl.main_view)) {
        const std::string uri(or_empty(impl.main_view != nullptr ? webkit_web_view_get_uri(impl.main_view) : nullptr));
        responder.reject("calls from " + uri + " are not allowed");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        responder.reject("malformed call");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    // The call must be {"cmd": name, "args": JSON text}, with args itself a string. Parsing
    // without exceptions turns bad text into a discarded value, which text_member treats as a
    // non-object, giving "malformed call".
    Json message = Json::parse(text, text + std::char_traits<char>::length(text), nullptr, false);
    g_free(text);
    std::optional<std::string> command = text_member(message, "cmd");
    std::optional<std::string> args_text = text_member(message, "args");
    if (!command || !args_text) {
        responder.reject("malformed call");
        return TRUE;
    }

    constexpr std::string_view kDialogPrefix = "dialog.";
    constexpr std::string_view kOpenerPrefix = "opener.";
    // A prefix goes to a built-in facility only when it is enabled. With dialogs off,
    // "dialog.open" reaches the program's handler, or "not found", with its full name. Facility
    // args are parsed here; the program gets the args text unparsed.
    if (command->starts_with(kDialogPrefix) && impl.dialogs) {
        Json args = Json::parse(*args_text, nullptr, false);
        handle_dialog(impl, command->substr(kDialogPrefix.size()), args, responder);
    } else if (command->starts_with(kOpenerPrefix) && impl.opener) {
        Json args = Json::parse(*args_text, nullptr, false);
        handle_opener(command->substr(kOpenerPrefix.size()), args, responder);
    } else if (impl.commands) {
        impl.commands(*command, *args_text, responder);
    } else {
        responder.reject("Command " + *command + " not found");
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// Page files from the internal origin

void finish_with_text(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
                      std::string_view content_type) {
    // The body is copied into GBytes, so the string may go when this returns. The type is set as
    // the response's content type and again as a header. no-store makes every load ask the handler
    // again.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, reason);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Outside the internal origin, or for a path not embedded, the answer is 404. A file that fails to
// decode is logged and answered 500 with the error as its body. Otherwise the answer is 200 with
// the decoded body.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& impl = *static_cast<Shell::Impl*>(data);
    const std::string_view uri = or_empty(webkit_uri_scheme_request_get_uri(request));
    if (!is_internal_origin(uri)) {
        return finish_with_text(request, 404, "Not Found", "Not Found", "text/plain; charset=utf-8");
    }
    std::optional<Result<PageFile>> file =
        find_page_file(impl.config.page_files, or_empty(webkit_uri_scheme_request_get_path(request)));
    if (!file) return finish_with_text(request, 404, "Not Found", "Not Found", "text/plain; charset=utf-8");
    if (!file->ok()) {
        warn(std::string(uri) + ": " + file->error());
        return finish_with_text(request, 500, "Internal Server Error", file->error(), "text/plain; charset=utf-8");
    }
    PageFile& page = file->value();
    finish_with_text(request, 200, "OK", std::move(page.body), page.content_type);
}

// ---------------------------------------------------------------------------
// Navigation policy

std::string request_uri(WebKitNavigationAction* action) {
    return std::string(or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
}

// Navigations in any frame load only inside the internal origin. New-window requests are always
// ignored, their URI handed to the default handler when it is a web link. Every other decision
// type returns FALSE and is left to WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Main frame and sub-frames alike: nothing outside our own origin loads.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const std::string uri = request_uri(action);
            if (is_internal_origin(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                warn("refused to load " + uri);
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            // No second window: web links go to the default handler instead.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            webkit_policy_decision_ignore(decision);
            hand_over_web_link(request_uri(action));
            return TRUE;
        }
        default:
            return FALSE;
    }
}

// Returning null means no new view is created for a window request.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    warn(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the page's process ran out of memory"
                                                            : "the page's process ended unexpectedly");
}

// ---------------------------------------------------------------------------
// The window

void on_view_close(WebKitWebView* view, gpointer) {
    // The page closing itself destroys the top-level window, which runs on_main_window_destroyed
    // and ends the loop.
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(window)) gtk_widget_destroy(window);
}

// A session that ends, or a terminal's Ctrl+C, closes the program the same way
// as the window's close button, so the closing steps still run.
gboolean on_stop_signal(gpointer) {
    // Quitting only inside gtk_main keeps a signal arriving outside the loop from calling quit.
    // G_SOURCE_CONTINUE keeps the handler for later signals.
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

void on_main_window_destroyed(GtkWidget*, gpointer data) {
    auto& impl = *static_cast<Shell::Impl*>(data);
    // Cleared first, so tasks still queued, such as deliver_event, find no window to reach.
    impl.main_window = nullptr;
    impl.main_view = nullptr;
    gtk_main_quit();
}

WebKitUserContentManager* make_content_manager(Shell::Impl& impl) {
    // Registration failure is only logged: the window still opens, but the page gets no command
    // bridge.
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandlerName,
                                                                                nullptr)) {
        warn("cannot register the command bridge");
    }
    g_signal_connect(manager, "script-message-with-reply-received::kelm", G_CALLBACK(on_script_message), &impl);
    // The script goes only into top frames at document start, and only for URLs matching the
    // internal origin, so the interface exists before page scripts run and never on other origins.
    const std::string allowed = internal_url("/*");
    // A null-terminated list; allowed keeps the string alive until webkit_user_script_new returns.
    const char* allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(impl.api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return manager;
}

void set_window_icon(const ShellConfig& config) {
    // A missing or damaged icon leaves GTK's default silently. Run calls this before the window
    // exists, so a default icon reaches it.
    std::optional<Result<PageFile>> icon = find_page_file(config.icon_files, "/icon.png");
    if (!icon || !icon->ok()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const std::string& png = icon->value().body;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
    } else {
        // The failure path closes the loader too, so both paths close it before its unref.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

// Called once from run in normal mode, or for the first automation request. impl's window pointers
// are set before the load starts, so view_is_granted can match requests and calls from the first
// page.
WebKitWebView* create_main_window(Shell::Impl& impl, bool controlled_by_automation) {
    const WindowSettings& settings = impl.config.window;
    WebKitUserContentManager* manager = make_content_manager(impl);
    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
    // The page is plain forms and progress bars: software compositing draws it at
    // once, while GPU compositing on a machine without a GPU first spends seconds
    // warming Mesa's shader cache with the window blank.
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                              "user-content-manager", manager, "settings", web_settings,
                                              "is-controlled-by-automation", controlled_by_automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(manager);
    g_object_unref(web_settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
    g_signal_connect(view, "create", G_CALLBACK(on_create_view), &impl);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &impl);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &impl);
    // A dropped file must not replace the page: the view takes no drops at all.
    gtk_drag_dest_unset(GTK_WIDGET(view));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    // Zero-initialised; only the minimum fields are read because only GDK_HINT_MIN_SIZE is passed.
    GdkGeometry limits{};
    limits.min_width = settings.min_width;
    limits.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable ? TRUE : FALSE);
    if (settings.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // The label copy lives as long as the window and is freed with g_free.
    g_object_set_data_full(G_OBJECT(window), "kelm-label", g_strdup(settings.label.c_str()), g_free);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_main_window_destroyed), &impl);

    impl.main_window = GTK_WINDOW(window);
    impl.main_view = view;
    // The entry path is loaded from the internal origin; on_decide_policy admits it and
    // on_page_request serves it.
    webkit_web_view_load_uri(view, internal_url(impl.config.entry_path).c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_window_present(GTK_WINDOW(window));
    return view;
}

// ---------------------------------------------------------------------------
// WebDriver automation (only with --automation)

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    // Only the first request creates a window, marked as driven by automation; later requests get
    // nullptr.
    auto& impl = *static_cast<Shell::Impl*>(data);
    if (impl.main_view != nullptr) return nullptr;  // one window only
    return create_main_window(impl, true);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& impl = *static_cast<Shell::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl.config.app_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // "1.4.2" gives 1, 4, 2; "2" gives 2, 0, 0, since unmatched fields stay 0. "beta" matches
    // nothing, so no version is set.
    if (std::sscanf(impl.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1) {
        webkit_application_info_set_version(info, major, minor, micro);
    }
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), &impl);
}

// Dropped without error when no granted view is showing. The payload goes to the page as a JSON
// string, not an object: {"a":1} arrives as "{\"a\":1}". No result is awaited.
void deliver_event(Shell::Impl& impl, const std::string& event, const std::string& payload) {
    if (!impl.view_is_granted(impl.main_view)) return;
    const std::string script = "window.__KELM_INTERNAL__&&window.__KELM_INTERNAL__.deliver(" +
                               to_json_text(event) + "," + to_json_text(payload) + ");";
    webkit_web_view_evaluate_javascript(impl.main_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shell

Shell::Shell() : impl_(std::make_unique<Impl>()) {}
Shell::~Shell() = default;

// The facility setters take effect only before run, which reads the flags into the interface
// script.
Shell& Shell::with_opener(bool intercept_links) {
    impl_->opener = true;
    impl_->intercept_links = intercept_links;
    return *this;
}

Shell& Shell::with_dialogs() {
    impl_->dialogs = true;
    return *this;
}

Shell& Shell::with_commands(CommandHandler handler) {
    impl_->commands = std::move(handler);
    return *this;
}

Shell& Shell::on_closed(std::function<void()> hook) {
    impl_->closed_hook = std::move(hook);
    return *this;
}

// Order: copy the config, then build the interface script. Set the names and open the display,
// then set the icon. Create the ephemeral context with its scheme. Then open the window, or wait
// for automation, install the stop signals and run the loop.
Status Shell::run(const ShellConfig& config) {
    Impl& impl = *impl_;
    impl.config = config;

    Result<std::string> api_body = brotli_decompress(kelm_shell_api_script.files[0].data,
                                                     kelm_shell_api_script.files[0].size,
                                                     kelm_shell_api_script.files[0].original_size);
    if (!api_body.ok()) return fail("the page interface script: " + api_body.error());
    const Json facilities = {{"opener", impl.opener}, {"interceptLinks", impl.intercept_links}, {"dialogs", impl.dialogs}};
    // With opener on and dialogs off the call reads
    // })({"dialogs":false,"interceptLinks":false,"opener":true}); keys come out sorted, as
    // nlohmann::json stores objects in a std::map.
    impl.api_script = "(function (config) {\n" + api_body.value() + "\n})(" + to_json_text(facilities) + ");\n";

    // Set before GTK starts, so the program name is in place before any window is made.
    g_set_prgname(config.app_id.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (no graphical session?)");
    set_window_icon(config);

    impl.context = webkit_web_context_new_ephemeral();
    const std::string scheme(kInternalScheme);
    webkit_web_context_register_uri_scheme(impl.context, scheme.c_str(), on_page_request, &impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
    // The internal scheme counts as secure and allows cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // With automation, no window opens until a WebDriver session asks for one.
    if (config.automation) {
        webkit_web_context_set_automation_allowed(impl.context, TRUE);
        g_signal_connect(impl.context, "automation-started", G_CALLBACK(on_automation_started), &impl);
    } else {
        create_main_window(impl, false);
    }

    // SIGTERM, SIGINT and SIGHUP each reach on_stop_signal; the sources are never removed.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, on_stop_signal, nullptr);

    // running is true only around gtk_main, so emit fails before and after the loop.
    impl.running = true;
    gtk_main();
    impl.running = false;
    // Runs on this thread after the loop ends, whether it ended through the window or a stop
    // signal.
    if (impl.closed_hook) impl.closed_hook();
    return {};
}

// Tasks run in posting order, so events reach the page in call order. The task holds a raw Impl
// pointer, so the Shell must outlive it; a window closed before the task runs makes deliver_event
// drop the event.
Status Shell::emit(std::string_view event, std::string payload_json) {
    if (!impl_->running) return fail("the window is not open");
    Impl* impl = impl_.get();
    post_to_window_thread([impl, event = std::string(event), payload = std::move(payload_json)] {
        deliver_event(*impl, event, payload);
    });
    return {};
}

}  // namespace kelm::shell
