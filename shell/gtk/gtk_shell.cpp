#include "shell/gtk/gtk_shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/diag.h"
#include "base/file.h"
#include "base/os_error.h"
#include "build_settings.h"
#include "shell/assets.h"
#include "shell/gtk/webview.h"
#include "shell/headless_shell.h"
#include "shell/modules.h"
#include "shell/paths.h"
#include "shell/plugins.h"
#include "shell/single_instance.h"

namespace quillmar::shell::gtk {

namespace {

constexpr int kSetupFailedStatus = 101;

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

class GtkApp;
class MenuImpl;

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(GtkApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  ~WindowImpl() override {
    GtkWidget* widget = window_;
    if (widget) on_main([widget] { g_object_unref(widget); });
  }

  void create();  // main thread

  std::string label() const override { return config_.label; }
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

  bool gone() const { return gone_; }
  void destroy() {  // main thread, at exit
    if (!gone_) gtk_widget_destroy(window_);
  }

 private:
  std::expected<void, std::string> later(std::function<void(WindowImpl&)> work) {
    if (gone_) return std::unexpected("the window " + config_.label + " is closed");
    on_main([self = shared_from_this(), work = std::move(work)] {
      if (!self->gone_) work(*self);
    });
    return {};
  }

  void do_show() {
    ensure_page();
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
  }

  void do_eval(const std::string& script);

  void do_focus() {
    // A server timestamp rather than "now", so that window managers that guard against
    // focus stealing accept a request that came from another launch.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
  }

  // The web view, and with it WebKit and its content processes, comes with the first show.
  void ensure_page();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_loaded(gpointer self);

  GtkApp& app_;
  const WindowConfig config_;
  std::atomic<bool> gone_{false};
  // Main thread only.
  GtkWidget* window_ = nullptr;  // our own reference
  GtkWidget* view_ = nullptr;  // owned by window_
  bool loaded_ = false;
  bool no_page_ = false;  // the web view could not be loaded: the window stays empty
  std::vector<std::string> pending_;  // scripts waiting for the page
};

class ItemImpl final : public CheckMenuItem, public std::enable_shared_from_this<ItemImpl> {
 public:
  ItemImpl(GtkApp& app, std::string id, bool check) : app_(app), id_(std::move(id)), check_(check) {}
  ~ItemImpl() override {
    GtkWidget* widget = widget_;
    if (widget) on_main([widget] { g_object_unref(widget); });
  }

  void create(const std::string& text, bool enabled, bool checked);  // main thread

  void set_text(std::string text) override {
    g_object_ref(widget_);
    on_main([widget = widget_, text = std::move(text)] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
      g_object_unref(widget);
    });
  }
  void set_checked(bool checked) override {
    if (!check_) return;
    on_main([self = shared_from_this(), checked] {
      // GTK reports a programmatic change as an activation; this is not a click.
      g_signal_handler_block(self->widget_, self->activate_handler_);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(self->widget_), checked);
      g_signal_handler_unblock(self->widget_, self->activate_handler_);
    });
  }

  GtkWidget* widget() const { return widget_; }
  const std::string& id() const { return id_; }
  std::weak_ptr<MenuImpl>& menu() { return menu_; }

 private:
  static void on_activate(GtkMenuItem*, gpointer data);

  GtkApp& app_;
  const std::string id_;
  const bool check_;
  GtkWidget* widget_ = nullptr;  // our own reference; set once on creation
  gulong activate_handler_ = 0;
  std::weak_ptr<MenuImpl> menu_;  // main thread only
};

class MenuImpl final : public Menu {
 public:
  MenuImpl() : widget_(GTK_WIDGET(g_object_ref_sink(gtk_menu_new()))) {}
  ~MenuImpl() override {
    GtkWidget* widget = widget_;
    on_main([widget] { g_object_unref(widget); });
  }
  GtkWidget* widget() const { return widget_; }
  std::vector<std::shared_ptr<ItemImpl>> items;  // kept alive with the menu
  MenuEventHandler handler;                      // set when a tray takes the menu

 private:
  GtkWidget* widget_;
};

class GtkApp final : public AppHandle, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(std::unique_ptr<const Config> config, Plugins plugins, WindowEventHandler on_window_event)
      : config_(std::move(config)),
        plugins_(std::move(plugins)),
        on_window_event_(std::move(on_window_event)) {}

  // Main thread, once, before anyone else sees the application.
  void create_windows() {
    for (const auto& window : config_->windows) {
      if (!window.create) continue;
      auto impl = std::make_shared<WindowImpl>(*this, window);
      windows_.push_back(impl);
      impl->create();
    }
    runtime_.start();
  }

  const Config& config() const override { return *config_; }
  std::expected<std::filesystem::path, std::string> data_dir() const override {
    return shell::data_dir(config_->identifier);
  }
  Runtime& runtime() override { return runtime_; }
  void spawn(boost::asio::awaitable<void> task) override { runtime_.spawn(std::move(task)); }
  bool headless() const override { return false; }

  // windows_ does not change after create_windows, so any thread may search it.
  std::shared_ptr<Window> window(std::string_view label) override {
    for (const auto& w : windows_) {
      if (w->label() == label && !w->gone()) return w;
    }
    return nullptr;
  }

  std::expected<std::shared_ptr<MenuItem>, std::string> menu_item(std::string id,
                                                                  std::string text,
                                                                  bool enabled) override {
    auto item = std::make_shared<ItemImpl>(*this, std::move(id), false);
    item->create(text, enabled, false);
    return item;
  }
  std::expected<std::shared_ptr<CheckMenuItem>, std::string> check_menu_item(
      std::string id, std::string text, bool enabled, bool checked) override {
    auto item = std::make_shared<ItemImpl>(*this, std::move(id), true);
    item->create(text, enabled, checked);
    return item;
  }
  std::expected<std::shared_ptr<Menu>, std::string> menu(std::vector<MenuEntry> entries) override;
  std::expected<void, std::string> add_tray(TrayConfig tray) override;
  Autostart& autostart() override { return *plugins_.autostart; }

  void request_exit(std::optional<int> code) override {
    on_main([self = shared_from_this(), code] {
      RunEvent event(RunEvent::Kind::kExitRequested, code);
      if (self->on_event_) self->on_event_(self, event);
      if (event.exit_prevented()) return;
      self->quit(code.value_or(0));
    });
  }
  void restart(const std::filesystem::path& executable) override {
    on_main([self = shared_from_this(), executable] {
      self->restart_to_ = executable;
      self->quit(0);
    });
  }

  [[noreturn]] void run(const SetupHook& setup, RunEventHandler on_event);

  // Called by the windows, on the main thread.
  void window_event(WindowImpl& window, WindowEvent& event) {
    if (on_window_event_) on_window_event_(window, event);
  }
  void window_destroyed() {
    if (ending_) return;
    for (const auto& w : windows_) {
      if (!w->gone()) return;
    }
    // The last window closed: ask to end, without a code.
    request_exit(std::nullopt);
  }
  void item_activated(ItemImpl& item) {
    auto menu = item.menu().lock();
    if (menu && menu->handler) menu->handler(shared_from_this(), MenuEvent{item.id()});
  }
  // The web view module and the context of all pages; null when the module cannot be
  // loaded (said once on standard error). Main thread.
  const QuillmarWebview* webview();
  GObject* web_context();

 private:
  void quit(int code) {
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  void deliver(RunEvent::Kind kind) {
    RunEvent event(kind);
    if (on_event_) on_event_(shared_from_this(), event);
  }
  [[noreturn]] void end(int code);
  static GBytes* serve_asset(gpointer self, const char* path, GError** error);
  std::expected<std::filesystem::path, std::string> write_tray_icon(const Icon& icon,
                                                                    const std::string& name);

  std::unique_ptr<const Config> config_;
  Plugins plugins_;
  WindowEventHandler on_window_event_;
  Runtime runtime_;
  std::vector<std::shared_ptr<WindowImpl>> windows_;

  // Main thread only.
  RunEventHandler on_event_;
  std::vector<AppIndicator*> trays_;
  std::vector<std::shared_ptr<MenuImpl>> tray_menus_;
  const QuillmarWebview* webview_ = nullptr;
  bool webview_failed_ = false;
  GObject* web_context_ = nullptr;
  int exit_code_ = 0;
  bool ending_ = false;
  std::optional<std::filesystem::path> restart_to_;
};

// --- WindowImpl ---

void WindowImpl::create() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config_.title.c_str());
  int width = static_cast<int>(config_.width);
  int height = static_cast<int>(config_.height);
  if (config_.resizable) {
    gtk_window_set_default_size(w, width, height);
  } else {
    gtk_widget_set_size_request(window_, width, height);
  }
  gtk_window_set_resizable(w, config_.resizable);
  if (config_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (config_.maximized) gtk_window_maximize(w);
  if (config_.fullscreen) gtk_window_fullscreen(w);
  gtk_window_set_decorated(w, config_.decorations);
  gtk_window_set_deletable(w, config_.closable);
  gtk_window_set_keep_above(w, config_.always_on_top);
  gtk_window_set_keep_below(w, config_.always_on_bottom);
  if (config_.visible_on_all_workspaces) gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
  gtk_window_set_focus_on_map(w, config_.focus);
  gtk_window_set_accept_focus(w, TRUE);
  if (GdkPixbuf* icon = pixbuf_of(app_.config().default_window_icon)) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

  // The window exists from the start, hidden; its page waits for the first show.
  gtk_widget_realize(window_);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) {
    int functions = GDK_FUNC_MOVE;
    if (config_.resizable) functions |= GDK_FUNC_RESIZE;
    if (config_.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (config_.maximizable && config_.resizable) functions |= GDK_FUNC_MAXIMIZE;
    if (config_.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
  }
  if (config_.visible) {
    do_show();
    if (config_.focus) do_focus();
  }
}

void WindowImpl::ensure_page() {
  if (view_ || no_page_) return;
  GObject* context = app_.web_context();
  if (!context) {
    no_page_ = true;
    pending_.clear();
    return;
  }
  view_ = app_.webview()->new_view(context, config_.url.c_str(), config_.drag_drop, on_loaded,
                                   this);
  gtk_container_add(GTK_CONTAINER(window_), view_);
  gtk_widget_show(view_);
}

void WindowImpl::do_eval(const std::string& script) {
  if (no_page_) return;
  if (view_ && loaded_) {
    app_.webview()->eval(view_, script.c_str());
  } else {
    pending_.push_back(script);
  }
}

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  WindowEvent event(WindowEvent::Kind::kCloseRequested);
  w->app_.window_event(*w, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  w->gone_ = true;
  w->view_ = nullptr;
  w->pending_.clear();
  w->app_.window_destroyed();
}

gboolean WindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  WindowEvent event(WindowEvent::Kind::kFocused);
  w->app_.window_event(*w, event);
  return FALSE;
}

gboolean WindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  WindowEvent event(WindowEvent::Kind::kUnfocused);
  w->app_.window_event(*w, event);
  return FALSE;
}

void WindowImpl::on_loaded(gpointer self) {
  // The view goes with the window, so the window is still there.
  auto* w = static_cast<WindowImpl*>(self);
  if (!w->view_) return;
  w->loaded_ = true;
  for (const auto& script : w->pending_) w->app_.webview()->eval(w->view_, script.c_str());
  w->pending_.clear();
}

// --- ItemImpl ---

void ItemImpl::create(const std::string& text, bool enabled, bool checked) {
  GtkWidget* widget = check_ ? gtk_check_menu_item_new_with_label(text.c_str())
                             : gtk_menu_item_new_with_label(text.c_str());
  widget_ = GTK_WIDGET(g_object_ref_sink(widget));
  if (check_) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
  gtk_widget_set_sensitive(widget_, enabled);
  activate_handler_ = g_signal_connect_data(
      widget_, "activate", G_CALLBACK(on_activate), new std::weak_ptr<ItemImpl>(weak_from_this()),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ItemImpl>*>(data); },
      GConnectFlags{});
}

void ItemImpl::on_activate(GtkMenuItem*, gpointer data) {
  // The check item's own handler has already flipped its mark.
  if (auto item = static_cast<std::weak_ptr<ItemImpl>*>(data)->lock()) {
    item->app_.item_activated(*item);
  }
}

// --- GtkApp ---

std::expected<std::shared_ptr<Menu>, std::string> GtkApp::menu(std::vector<MenuEntry> entries) {
  auto menu = std::make_shared<MenuImpl>();
  for (auto& entry : entries) {
    if (std::holds_alternative<Separator>(entry)) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu->widget()), gtk_separator_menu_item_new());
      continue;
    }
    auto item = std::dynamic_pointer_cast<ItemImpl>(std::get<std::shared_ptr<MenuItem>>(entry));
    if (!item) return std::unexpected("a menu item of another shell");
    if (!item->menu().expired() || gtk_widget_get_parent(item->widget())) {
      return std::unexpected("menu item " + item->id() + " is already in a menu");
    }
    item->menu() = menu;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu->widget()), item->widget());
    menu->items.push_back(std::move(item));
  }
  gtk_widget_show_all(menu->widget());
  return menu;
}

std::expected<std::filesystem::path, std::string> GtkApp::write_tray_icon(const Icon& icon,
                                                                          const std::string& name) {
  auto runtime = runtime_dir(config_->identifier);
  if (!runtime) return std::unexpected(runtime.error());
  auto dir = *runtime / (config_->identifier + ".icons");
  if (auto ec = file::create_dirs(dir, 0700)) {
    return std::unexpected("unable to create " + diag::quote(dir.string()) + ": " +
                           os_error_text(ec));
  }
  GdkPixbuf* pixbuf = pixbuf_of(icon);
  if (!pixbuf) return std::unexpected("the tray icon is not a valid RGBA image");
  auto path = dir / (name + ".png");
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

std::expected<void, std::string> GtkApp::add_tray(TrayConfig tray) {
  auto menu = std::dynamic_pointer_cast<MenuImpl>(tray.menu);
  if (!menu) return std::unexpected("the tray needs a menu of this shell");
  // The indicator finds its image by name in a folder of ours.
  std::string id = config_->identifier + "-tray-" + std::to_string(trays_.size());
  std::string icon_name = id;
  auto icon_dir = write_tray_icon(tray.icon, icon_name);
  if (!icon_dir) return std::unexpected(icon_dir.error());

  AppIndicator* indicator = app_indicator_new_with_path(
      id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
      icon_dir->c_str());
  if (!indicator) return std::unexpected("unable to create the tray icon");
  app_indicator_set_title(indicator, tray.tooltip.c_str());
  app_indicator_set_icon_full(indicator, icon_name.c_str(), tray.tooltip.c_str());
  // Status-notifier hosts open the menu on a click of either button; the indicator has
  // no click of its own to route, so menu_on_left_click needs nothing more here.
  app_indicator_set_menu(indicator, GTK_MENU(menu->widget()));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  menu->handler = std::move(tray.on_menu_event);
  trays_.push_back(indicator);
  tray_menus_.push_back(std::move(menu));
  return {};
}

const QuillmarWebview* GtkApp::webview() {
  if (webview_ || webview_failed_) return webview_;
  auto loaded = [&]() -> std::expected<const QuillmarWebview*, std::string> {
    auto entry = load_module(kQuillmarWebviewModule, kQuillmarWebviewEntry);
    if (!entry) return std::unexpected(entry.error());
    const auto* webview = static_cast<const QuillmarWebview*>(*entry);
    if (webview->abi != kQuillmarWebviewAbi ||
        std::string_view(webview->version) != build::kVersion) {
      return std::unexpected(wrong_module_version(kQuillmarWebviewModule, webview->version));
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

GObject* GtkApp::web_context() {
  if (!web_context_ && webview()) web_context_ = webview_->new_context(serve_asset, this);
  return web_context_;
}

GBytes* GtkApp::serve_asset(gpointer self, const char* path, GError** error) {
  auto* app = static_cast<GtkApp*>(self);
  auto body = asset(*app->config_, path);
  if (!body) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().c_str());
    return nullptr;
  }
  auto* owned = new std::string(std::move(*body));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
}

void GtkApp::run(const SetupHook& setup, RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  plugins_.serve_second_launches(runtime_, shared_from_this());

  struct Start {
    GtkApp* app;
    const SetupHook* setup;
  } start{this, &setup};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        if (*s->setup) {
          if (auto done = (*s->setup)(s->app->shared_from_this()); !done) {
            diag::line("Failed to setup app: " + done.error());
            s->app->end(kSetupFailedStatus);
          }
        }
        s->app->deliver(RunEvent::Kind::kReady);
        return G_SOURCE_REMOVE;
      },
      &start);
  gtk_main();
  deliver(RunEvent::Kind::kExit);
  if (restart_to_) {
    ending_ = true;
    for (const auto& w : windows_) w->destroy();
    restart_into(*restart_to_);
    end(1);
  }
  end(exit_code_);
}

void GtkApp::end(int code) {
  // Close the pages and take the tray icons down; the background tasks end with the
  // process.
  ending_ = true;
  for (const auto& w : windows_) w->destroy();
  for (AppIndicator* tray : trays_) app_indicator_set_status(tray, APP_INDICATOR_STATUS_PASSIVE);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  std::fflush(nullptr);
  std::_Exit(code);
}

class GtkApplication : public Application {
 public:
  GtkApplication(std::shared_ptr<GtkApp> app, SetupHook setup)
      : app_(std::move(app)), setup_(std::move(setup)) {}
  int run(RunEventHandler on_event) override { app_->run(setup_, std::move(on_event)); }

 private:
  std::shared_ptr<GtkApp> app_;
  SetupHook setup_;
};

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
  std::expected<Built, std::string> build(Builder builder,
                                          std::unique_ptr<const Config> config) override;

 private:
  int argc_;
  char** argv_;
};

std::expected<Built, std::string> GtkPlatform::build(Builder builder,
                                                     std::unique_ptr<const Config> config) {
  Launch launch = this_launch(argc_, argv_);
  if (!open_display(argc_, argv_)) {
    return build_headless(std::move(builder), std::move(config), launch);
  }
  main_thread = std::this_thread::get_id();
  auto plugins = init_plugins(builder, *config, launch);
  if (!plugins) return std::unexpected(plugins.error());
  if (std::holds_alternative<HandedOver>(*plugins)) return HandedOver{};

  g_set_application_name(config->product_name.c_str());
  auto app = std::make_shared<GtkApp>(std::move(config), std::move(std::get<Plugins>(*plugins)),
                                      builder.window_event_handler());
  app->create_windows();
  return std::make_unique<GtkApplication>(std::move(app), builder.setup_hook());
}

Platform* new_platform(int argc, char** argv) { return new GtkPlatform(argc, argv); }

}  // namespace

}  // namespace quillmar::shell::gtk

extern "C" {
__attribute__((visibility("default"))) extern const QuillmarShellGtk quillmar_shell_gtk;
const QuillmarShellGtk quillmar_shell_gtk{quillmar::build::kVersion,
                                          quillmar::shell::gtk::new_platform};
}
