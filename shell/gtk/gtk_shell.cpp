#include "shell/gtk/gtk_shell.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "base/diag.h"
#include "base/file.h"
#include "base/os_error.h"
#include "shell/assets.h"
#include "shell/gtk/tray_host.h"
#include "shell/gtk/webview.h"
#include "shell/headless_shell.h"
#include "shell/modules.h"
#include "shell/paths.h"
#include "shell/per_user.h"
#include "shell/single_instance.h"

namespace quillmar::shell::gtk {

namespace {

// Set once, by GtkPlatform::start on the main thread, before the agent starts any thread
// of its own (its runtime is made after start returns); only read after that.
std::thread::id main_thread;

bool on_main_thread() { return std::this_thread::get_id() == main_thread; }

// Runs work on the main thread: at once when called there, otherwise from the loop.
void on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The pixbuf borrows the icon's static bytes.
GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                  static_cast<int>(icon.width), static_cast<int>(icon.height),
                                  static_cast<int>(icon.width * 4), nullptr, nullptr);
}

class GtkShell;
class MenuImpl;

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  explicit WindowImpl(GtkShell& shell) : shell_(shell) {}

  void create();   // main thread
  void destroy();  // main thread, at the end

  std::expected<void, std::string> show() override {
    return later([](WindowImpl& w) { w.do_show(); });
  }
  std::expected<void, std::string> hide() override {
    return later([](WindowImpl& w) { gtk_widget_hide(w.window_); });
  }
  std::expected<void, std::string> set_focus() override {
    return later([](WindowImpl& w) { w.do_focus(); });
  }
  std::expected<void, std::string> eval(std::string script) override {
    return later([script = std::move(script)](WindowImpl& w) { w.do_eval(script); });
  }
  // The token of the launch that asks for the window next; the next show or focus uses it.
  std::expected<void, std::string> set_activation_token(std::string token) {
    return later([token = std::move(token)](WindowImpl& w) { w.token_ = token; });
  }

  // A header bar whose menu button opens menu (main thread).
  void add_menu(GtkWidget* menu);
  void set_skip_taskbar(bool skip) { gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip); }

 private:
  std::expected<void, std::string> later(std::function<void(WindowImpl&)> work) {
    if (gone_) return std::unexpected("the status window is closed");
    on_main([self = shared_from_this(), work = std::move(work)] {
      if (!self->gone_) work(*self);
    });
    return {};
  }

  void do_show() {
    ensure_page();
    take_token();
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
  }

  void do_focus() {
    take_token();
    // A server timestamp rather than "now", so that window managers that guard against
    // focus stealing accept a request that came from another launch.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
  }

  void do_eval(const std::string& script);

  // Desktops that guard against focus stealing (GNOME on Wayland above all) raise a
  // window only for the token of the launch that asked for it: on Wayland GDK's next
  // activation uses the display's id, on X11 the window carries the id and its time.
  void take_token() {
    if (token_.empty()) return;
    std::string token = std::exchange(token_, {});
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    } else {
      gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
    }
  }

  // Realizes the window and tells the window manager what the user may do with it.
  void realize();

  // The web view, and with it WebKit and its content processes, comes with the first show.
  void ensure_page();

  static void on_loaded(gpointer self);

  GtkShell& shell_;
  std::atomic<bool> gone_{false};
  // Main thread only.
  GtkWidget* window_ = nullptr;   // our own reference
  GtkWidget* content_ = nullptr;  // owned by window_: the page's place, of the page's size
  GtkWidget* view_ = nullptr;     // owned by content_
  std::string token_;             // of the launch that asked last; used once
  bool loaded_ = false;
  bool no_page_ = false;              // the web view could not be loaded: the window stays empty
  std::vector<std::string> pending_;  // scripts waiting for the page
};

// An item may stand in two menus (the tray's and the window's): one widget in each, kept
// alike.
class ItemImpl final : public CheckMenuItem, public std::enable_shared_from_this<ItemImpl> {
 public:
  ItemImpl(std::string id, std::string text, bool enabled, bool check, bool checked)
      : id_(std::move(id)),
        text_(std::move(text)),
        enabled_(enabled),
        check_(check),
        checked_(checked) {}
  ~ItemImpl() override {
    std::vector<GtkWidget*> widgets = std::move(widgets_);
    if (!widgets.empty()) {
      on_main([widgets] {
        for (GtkWidget* widget : widgets) g_object_unref(widget);
      });
    }
  }

  // A new widget for this item (main thread).
  GtkWidget* add_widget();

  void set_text(std::string text) override {
    on_main([self = shared_from_this(), text = std::move(text)] {
      self->text_ = text;
      for (GtkWidget* widget : self->widgets_) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
      }
    });
  }
  void set_checked(bool checked) override {
    if (!check_) return;
    on_main([self = shared_from_this(), checked] { self->show_checked(checked); });
  }

  const std::string& id() const { return id_; }
  std::weak_ptr<MenuImpl>& menu() { return menu_; }

 private:
  // GTK reports a programmatic change as an activation; this is not a click.
  void show_checked(bool checked) {
    checked_ = checked;
    for (std::size_t i = 0; i < widgets_.size(); ++i) {
      g_signal_handler_block(widgets_[i], handlers_[i]);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widgets_[i]), checked);
      g_signal_handler_unblock(widgets_[i], handlers_[i]);
    }
  }
  static void on_activate(GtkMenuItem* widget, gpointer data);

  const std::string id_;
  // Main thread only.
  std::string text_;
  const bool enabled_;
  const bool check_;
  bool checked_;
  std::vector<GtkWidget*> widgets_;  // our own references
  std::vector<gulong> handlers_;     // the "activate" handler of each widget
  std::weak_ptr<MenuImpl> menu_;
};

class MenuImpl final : public Menu {
 public:
  std::vector<std::shared_ptr<ItemImpl>> items;  // null for a separator
  MenuHandler handler;                           // set when a tray takes the menu

  // A GTK menu of the items, with its own widgets (main thread; a floating reference).
  GtkWidget* build() const {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& item : items) {
      gtk_menu_shell_append(GTK_MENU_SHELL(widget),
                            item ? item->add_widget() : gtk_separator_menu_item_new());
    }
    gtk_widget_show_all(widget);
    return widget;
  }
};

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(Config config, PerUser per_user, std::string activation_token)
      : config_(std::move(config)),
        per_user_(std::move(per_user)),
        tray_host_(tray_host_watch()),
        activation_token_(std::move(activation_token)) {}

  // Main thread, once, before anyone else sees the shell.
  void create_window() {
    window_ = std::make_shared<WindowImpl>(*this);
    window_->create();
  }

  const Config& config() const { return config_; }
  std::expected<std::filesystem::path, std::string> data_dir() const override {
    return shell::data_dir(config_.identifier);
  }
  bool headless() const override { return false; }
  bool tray_host() const override { return tray_host_->present(); }
  std::shared_ptr<Window> window() override { return window_; }

  std::expected<std::shared_ptr<MenuItem>, std::string> menu_item(std::string id, std::string text,
                                                                  bool enabled) override {
    return std::make_shared<ItemImpl>(std::move(id), std::move(text), enabled, false, false);
  }
  std::expected<std::shared_ptr<CheckMenuItem>, std::string> check_menu_item(
      std::string id, std::string text, bool enabled, bool checked) override {
    return std::make_shared<ItemImpl>(std::move(id), std::move(text), enabled, true, checked);
  }
  std::expected<std::shared_ptr<Menu>, std::string> menu(std::vector<MenuEntry> entries) override;
  std::expected<void, std::string> add_tray(Tray tray) override;
  Autostart& autostart() override { return *per_user_.autostart; }

  void serve_second_launches(Runtime& runtime, std::function<void()> on_launch) override {
    per_user_.instance->serve(
        runtime, [window = window_, on_launch = std::move(on_launch)](Launch launch) {
          if (!launch.activation_token.empty()) {
            (void)window->set_activation_token(std::move(launch.activation_token));
          }
          on_launch();
        });
  }

  Ending run() override;
  void exit(int code) override {
    on_main([self = shared_from_this(), code] { self->end_loop(Ending{code, std::nullopt}); });
  }
  void restart(ExecPlan plan) override {
    on_main([self = shared_from_this(), plan = std::move(plan)] {
      self->end_loop(Ending{0, plan});
    });
  }
  void close() override;

  // The web view module and the context of its page; null when the module cannot be
  // loaded (said once on standard error). Main thread.
  const QuillmarWebview* webview();
  GObject* web_context();

 private:
  void end_loop(Ending ending) {
    if (ending_) return;
    ending_ = std::move(ending);
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  static GBytes* serve_asset(gpointer self, const char* path, GError** error);
  std::expected<std::filesystem::path, std::string> write_tray_icon();

  const Config config_;
  PerUser per_user_;
  std::unique_ptr<TrayHostWatch> tray_host_;
  std::shared_ptr<WindowImpl> window_;  // set once before the shell is handed out
  const std::string activation_token_;  // this launch's own

  // Main thread only.
  AppIndicator* tray_ = nullptr;
  std::shared_ptr<MenuImpl> tray_menu_;
  const QuillmarWebview* webview_ = nullptr;
  bool webview_failed_ = false;
  GObject* web_context_ = nullptr;
  std::optional<Ending> ending_;  // the first exit or restart wins
};

// --- WindowImpl ---

void WindowImpl::create() {
  const Config& config = shell_.config();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config.product_name.c_str());
  int width = static_cast<int>(config.window.width);
  int height = static_cast<int>(config.window.height);
  // The size is the page's, below whatever title bar the window gets: a fixed window
  // takes its size from its content.
  content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), content_);
  gtk_widget_show(content_);
  if (config.window.resizable) {
    gtk_window_set_default_size(w, width, height);
  } else {
    gtk_widget_set_size_request(content_, width, height);
  }
  gtk_window_set_resizable(w, config.window.resizable);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_focus_on_map(w, TRUE);
  gtk_window_set_accept_focus(w, TRUE);
  if (GdkPixbuf* icon = pixbuf_of(config.icon)) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  // Closing only hides the window.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  // The window exists from the start, hidden; its page waits for the first show.
  realize();
  if (config.window.visible) {
    do_show();
    do_focus();
  }
}

void WindowImpl::realize() {
  gtk_widget_realize(window_);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) {
    int functions = GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE;
    if (shell_.config().window.resizable) functions |= GDK_FUNC_RESIZE | GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
  }
}

void WindowImpl::destroy() {
  gone_ = true;
  gtk_widget_destroy(window_);
  view_ = nullptr;
  pending_.clear();
}

void WindowImpl::add_menu(GtkWidget* menu) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), shell_.config().product_name.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  GtkWidget* button = gtk_menu_button_new();
  gtk_widget_set_name(button, "agent-menu");
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  // F10 opens it, as it opens the main menu of GNOME's own programs.
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), keys);
  gtk_widget_add_accelerator(button, "clicked", keys, GDK_KEY_F10, GdkModifierType{},
                             GTK_ACCEL_VISIBLE);
  g_object_unref(keys);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
  gtk_widget_show_all(bar);
  // GTK lays a title bar out (client-side decorations, the size around the page) only on
  // a window that is not realized yet; the window is still hidden, so it is made anew.
  const bool realized = gtk_widget_get_realized(window_);
  const bool shown = gtk_widget_get_visible(window_);
  if (shown) gtk_widget_hide(window_);
  if (realized) gtk_widget_unrealize(window_);
  gtk_window_set_titlebar(GTK_WINDOW(window_), bar);
  if (realized) realize();
  if (shown) gtk_widget_show(window_);
}

void WindowImpl::ensure_page() {
  if (view_ || no_page_) return;
  GObject* context = shell_.web_context();
  if (!context) {
    no_page_ = true;
    pending_.clear();
    return;
  }
  view_ = shell_.webview()->new_view(context, kPagePath + 1, on_loaded, this);
  gtk_box_pack_start(GTK_BOX(content_), view_, TRUE, TRUE, 0);
  gtk_widget_show(view_);
}

void WindowImpl::do_eval(const std::string& script) {
  if (no_page_) return;
  if (view_ && loaded_) {
    shell_.webview()->eval(view_, script.c_str());
  } else {
    pending_.push_back(script);
  }
}

void WindowImpl::on_loaded(gpointer self) {
  // The view goes with the window, so the window is still there.
  auto* w = static_cast<WindowImpl*>(self);
  if (!w->view_) return;
  w->loaded_ = true;
  for (const auto& script : w->pending_) w->shell_.webview()->eval(w->view_, script.c_str());
  w->pending_.clear();
}

// --- ItemImpl ---

GtkWidget* ItemImpl::add_widget() {
  GtkWidget* widget = check_ ? gtk_check_menu_item_new_with_label(text_.c_str())
                             : gtk_menu_item_new_with_label(text_.c_str());
  g_object_ref_sink(widget);
  if (check_) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked_);
  gtk_widget_set_sensitive(widget, enabled_);
  gulong handler = g_signal_connect_data(
      widget, "activate", G_CALLBACK(on_activate), new std::weak_ptr<ItemImpl>(weak_from_this()),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ItemImpl>*>(data); },
      GConnectFlags{});
  widgets_.push_back(widget);
  handlers_.push_back(handler);
  return widget;
}

void ItemImpl::on_activate(GtkMenuItem* widget, gpointer data) {
  auto item = static_cast<std::weak_ptr<ItemImpl>*>(data)->lock();
  if (!item) return;
  // The check item's own handler has already flipped this widget's mark; the others
  // follow it.
  if (item->check_) {
    item->show_checked(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)));
  }
  if (auto menu = item->menu().lock(); menu && menu->handler) menu->handler(item->id());
}

// --- GtkShell ---

std::expected<std::shared_ptr<Menu>, std::string> GtkShell::menu(std::vector<MenuEntry> entries) {
  auto menu = std::make_shared<MenuImpl>();
  for (auto& entry : entries) {
    if (std::holds_alternative<Separator>(entry)) {
      menu->items.push_back(nullptr);
      continue;
    }
    auto item = std::dynamic_pointer_cast<ItemImpl>(std::get<std::shared_ptr<MenuItem>>(entry));
    if (!item) return std::unexpected("a menu item of another shell");
    if (!item->menu().expired()) {
      return std::unexpected("menu item " + item->id() + " is already in a menu");
    }
    item->menu() = menu;
    menu->items.push_back(std::move(item));
  }
  return menu;
}

std::expected<std::filesystem::path, std::string> GtkShell::write_tray_icon() {
  auto runtime = runtime_dir(config_.identifier);
  if (!runtime) return std::unexpected(runtime.error());
  auto dir = *runtime / (config_.identifier + ".icons");
  if (auto ec = file::create_dirs(dir, 0700)) {
    return std::unexpected("unable to create " + diag::quote(dir.string()) + ": " +
                           os_error_text(ec));
  }
  GdkPixbuf* pixbuf = pixbuf_of(config_.icon);
  if (!pixbuf) return std::unexpected("the tray icon is not a valid RGBA image");
  auto path = dir / (config_.identifier + "-tray.png");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("unable to write " + diag::quote(path.string()) + ": " + text);
  }
  return dir;
}

std::expected<void, std::string> GtkShell::add_tray(Tray tray) {
  auto menu = std::dynamic_pointer_cast<MenuImpl>(tray.menu);
  if (!menu) return std::unexpected("the tray needs a menu of this shell");
  if (tray_) return std::unexpected("the tray is already there");
  // The indicator finds its image by name in a folder of ours.
  std::string id = config_.identifier + "-tray";
  auto icon_dir = write_tray_icon();
  if (!icon_dir) return std::unexpected(icon_dir.error());

  AppIndicator* indicator = app_indicator_new_with_path(
      id.c_str(), id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir->c_str());
  if (!indicator) return std::unexpected("unable to create the tray icon");
  // Without a status-notifier host the indicator falls back to a GtkStatusIcon, an XEmbed
  // tray icon. Wayland has no such tray, and there the status icon, which has no widget,
  // fails GTK's assertions (gtk_widget_get_scale_factor) each time it is updated.
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    APP_INDICATOR_GET_CLASS(indicator)->fallback = nullptr;
    APP_INDICATOR_GET_CLASS(indicator)->unfallback = nullptr;
  }
  const char* title = config_.product_name.c_str();
  app_indicator_set_title(indicator, title);
  app_indicator_set_icon_full(indicator, id.c_str(), title);
  // Status-notifier hosts open the menu on a click of either button.
  app_indicator_set_menu(indicator, GTK_MENU(menu->build()));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (tray.also_in_window) {
    window_->add_menu(menu->build());
    window_->set_skip_taskbar(false);
    // The window shown at start is what the launch waits for.
    if (!activation_token_.empty()) (void)window_->set_activation_token(activation_token_);
  } else {
    // The tray is the agent's face: the launch is complete without a window.
    gdk_notify_startup_complete();
  }
  menu->handler = std::move(tray.on_click);
  tray_ = indicator;
  tray_menu_ = std::move(menu);
  return {};
}

const QuillmarWebview* GtkShell::webview() {
  if (webview_ || webview_failed_) return webview_;
  auto loaded = [&]() -> std::expected<const QuillmarWebview*, std::string> {
    auto entry = load_module(kQuillmarWebviewModule, kQuillmarWebviewEntry);
    if (!entry) return std::unexpected(entry.error());
    const auto* webview = static_cast<const QuillmarWebview*>(*entry);
    if (webview->abi != kQuillmarWebviewAbi || webview->version != config_.version) {
      return std::unexpected(
          wrong_module_version(kQuillmarWebviewModule, webview->version, config_.version));
    }
    return webview;
  }();
  if (!loaded) {
    webview_failed_ = true;
    diag::line("unable to load the web view, windows stay empty: " + loaded.error());
    return nullptr;
  }
  webview_ = *loaded;
  return webview_;
}

GObject* GtkShell::web_context() {
  if (!web_context_ && webview()) web_context_ = webview_->new_context(serve_asset, this);
  return web_context_;
}

GBytes* GtkShell::serve_asset(gpointer self, const char* path, GError** error) {
  auto body = asset(static_cast<GtkShell*>(self)->config_, path);
  if (!body) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().c_str());
    return nullptr;
  }
  return g_bytes_new_static(body->data(), body->size());
}

Ending GtkShell::run() {
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  if (!ending_) gtk_main();
  return ending_.value_or(Ending{});
}

void GtkShell::close() {
  if (window_) window_->destroy();
  if (tray_) app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

// GDK asks GL for the best visuals when it opens an X display, unless an earlier GTK
// program left them on the root window; that maps Mesa's driver and LLVM (some 25 MiB)
// into an agent whose window may never be shown. So the display is opened without GDK's
// GL, and the page, a small one, is drawn without GL as well: WebKit would otherwise try
// GDK's GL at the first show, fail and warn. A user's own GDK_GL is left alone, and so is
// everything else then. Only gtk_init reads GDK_GL, so it is put back at once; WebKit
// reads its variable when the first view is made, so that one stays (it is set here,
// before any thread runs, because setenv is not safe beside other threads).
bool open_display(int& argc, char**& argv) {
  if (std::getenv("GDK_GL")) return gtk_init_check(&argc, &argv);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ::setenv("GDK_GL", "disable", 1);
  bool opened = gtk_init_check(&argc, &argv);
  ::unsetenv("GDK_GL");
  return opened;
}

class GtkPlatform : public Platform {
 public:
  GtkPlatform(int argc, char** argv) : argc_(argc), argv_(argv) {}
  std::expected<Started, std::string> start(Config config) override;

 private:
  int argc_;
  char** argv_;
};

std::expected<Started, std::string> GtkPlatform::start(Config config) {
  Launch launch = this_launch(argc_, argv_);
  // Desktops match the window to the desktop entry named by the identifier: the Wayland
  // application id and the X11 WM_CLASS (the entry's StartupWMClass) are the identifier.
  g_set_prgname(config.identifier.c_str());
  if (!open_display(argc_, argv_)) return start_headless(std::move(config), launch);
  gdk_set_program_class(config.identifier.c_str());  // GDK's own is capitalised
  main_thread = std::this_thread::get_id();
  // GDK took DESKTOP_STARTUP_ID out of the environment when it was loaded.
  GdkDisplay* display = gdk_display_get_default();
  if (launch.activation_token.empty() && GDK_IS_X11_DISPLAY(display)) {
    if (const char* id = gdk_x11_display_get_startup_notification_id(display)) {
      launch.activation_token = id;
    }
  }
  auto per_user = take_per_user(config, launch);
  if (!per_user) return std::unexpected(per_user.error());
  if (std::holds_alternative<HandedOver>(*per_user)) return HandedOver{};

  g_set_application_name(config.product_name.c_str());
  auto shell = std::make_shared<GtkShell>(
      std::move(config), std::move(std::get<PerUser>(*per_user)), launch.activation_token);
  shell->create_window();
  return shell;
}

Platform* new_platform(int argc, char** argv) { return new GtkPlatform(argc, argv); }

}  // namespace

}  // namespace quillmar::shell::gtk

extern "C" {
__attribute__((visibility("default"))) extern const QuillmarShellGtk quillmar_shell_gtk;
const QuillmarShellGtk quillmar_shell_gtk{quillmar::shell::kModuleVersion,
                                          quillmar::shell::gtk::new_platform};
}
