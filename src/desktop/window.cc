/*
 * Builds the GTK window with its web view and answers the calls the page makes through a small
 * script bridge. The injected script posts an object naming a method; on_bridge_message reads it,
 * runs the folder chooser or opens a folder, and settles the page's Promise with a value or an
 * error. The handlers run inside the GTK main loop that run_window enters, and reach the window
 * through one shared pointer.
 */
#include "desktop/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qb::desktop {
namespace {

// Exposed to the page as window.quillbin; each call returns a Promise that
// the native side settles with its reply.
constexpr const char* kBridgeScript = R"JS(
window.quillbin = Object.freeze({
  choose_dir() {
    return window.webkit.messageHandlers.quillbin.postMessage({ method: 'choose_dir' });
  },
  open_dir(path) {
    return window.webkit.messageHandlers.quillbin.postMessage({ method: 'open_dir', path: String(path) });
  },
});
)JS";

// Set by run_window before the loop starts and cleared after it ends; the chooser and the file
// manager call use it as their parent window.
GtkWindow* g_window = nullptr;

// Native folder chooser over the window; "" when cancelled or no window.
std::string choose_dir() {
  if (g_window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(g_window))) return "";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "选择数据目录", g_window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", "取消");
  std::string chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(dialog);
  return chosen;
}

// Shows an existing folder in the desktop's file manager. Only folders: the
// page must not be able to open (and so run) files through the bridge.
std::string open_dir(const std::string& path) {
  if (path.empty() || !g_path_is_absolute(path.c_str()) ||
      !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    return "文件夹不存在: " + path;
  }
  // g_filename_to_uri returns null when it sets error, so the second call never receives an error
  // already filled, which GLib forbids.
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri != nullptr) {
    gtk_show_uri_on_window(g_window, uri, GDK_CURRENT_TIME, &error);
    g_free(uri);
  }
  std::string why = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  return why;
}

// A missing or non-string property reads as an empty string, which the handler then refuses as an
// unknown method or a folder that does not exist.
std::string string_property(JSCValue* object, const char* name) {
  std::string out;
  JSCValue* v = jsc_value_object_get_property(object, name);
  if (jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  g_object_unref(v);
  return out;
}

// Each branch settles the reply, or the page's Promise would stay pending; a message that is not
// an object ends as an unknown call.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer) {
  const bool is_object = jsc_value_is_object(message);
  std::string method = is_object ? string_property(message, "method") : "";
  JSCContext* ctx = jsc_value_get_context(message);
  if (method == "choose_dir") {
    // The reply object outlives this call; the dialog runs its own loop.
    webkit_script_message_reply_ref(reply);
    std::string path = choose_dir();
    // Cancelling resolves the Promise with an empty string; it is not an error.
    JSCValue* value = jsc_value_new_string(ctx, path.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
  } else if (method == "open_dir") {
    std::string failed = open_dir(string_property(message, "path"));
    if (failed.empty()) {
      JSCValue* value = jsc_value_new_boolean(ctx, TRUE);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, failed.c_str());
    }
  } else {
    webkit_script_message_reply_return_error_message(reply, "未知的调用");
  }
  // TRUE tells WebKit that the reply is taken care of here.
  return TRUE;
}

}  // namespace

int run_window(const std::string& url, int& argc, char**& argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_window = GTK_WINDOW(window);
  gtk_window_set_title(g_window, "Quillbin");
  // The icon theme finds the installed package's icon; elsewhere GTK falls
  // back to its generic one.
  gtk_window_set_icon_name(g_window, "quillbin");
  gtk_window_set_default_size(g_window, 1200, 780);
  GdkGeometry hints{};
  hints.min_width = 960;
  hints.min_height = 640;
  gtk_window_set_geometry_hints(g_window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #101214; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider.
  g_object_unref(css);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Connect before registering, or the first reply-expecting message is lost.
  g_signal_connect(manager, "script-message-with-reply-received::quillbin",
                   G_CALLBACK(on_bridge_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quillbin",
                                                                          nullptr);
  // Injected at document start, so window.quillbin exists before the page's own scripts run, and
  // in the top frame only.
  WebKitUserScript* script = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  // The same colour as the CSS above, #101214, as fractions: 0x10 is 16, so red is 16/255, about
  // 0.063.
  GdkRGBA bg{0x10 / 255.0, 0x12 / 255.0, 0x14 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window destroys it, which makes gtk_main below return.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_window = nullptr;
  return 0;
}

}  // namespace qb::desktop
