// The recovery's GTK dialogs and progress window in this process, on a
// private Xvfb display: where the alert's buttons sit, the progress window's
// frames, that it cannot be closed, and status texts posted from a worker.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/gtk_recovery_ui.h"
#include "tests/recovery/private_display.h"

// GTK and its libraries keep process-wide caches until exit; this program's
// own allocations stay under the leak checker.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango-1.0.so\nleak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk-1.0.so\n";
}

namespace velto::testing {
namespace {

using platform::RecoveryUi;

class GtkRecoveryUiTest : public ::testing::Test {
 protected:
  // GTK opens its display once per process, so the display lasts until the
  // process exits.
  static const PrivateDisplay& display() {
    static const PrivateDisplay shared;
    return shared;
  }

  void SetUp() override {
    setenv("DISPLAY", display().name().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ui_ = platform::linux_gtk::makeGtkRecoveryUi();
    ASSERT_NE(ui_, nullptr);
  }

  // The visible toplevel titled `title`, once it is mapped and laid out.
  static GtkWindow* shownWindow(const char* title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      while (gtk_events_pending()) gtk_main_iteration();
      GList* all = gtk_window_list_toplevels();
      GtkWindow* found = nullptr;
      for (GList* item = all; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const char* name = gtk_window_get_title(window);
        if (name != nullptr && std::string(name) == title && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
            gtk_widget_get_allocated_width(GTK_WIDGET(window)) > 1) {
          found = window;
        }
      }
      g_list_free(all);
      if (found != nullptr) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  // Where `widget` lies in its toplevel.
  static GdkRectangle frameIn(GtkWidget* widget, GtkWindow* window) {
    GdkRectangle frame{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
    gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), 0, 0, &frame.x, &frame.y);
    return frame;
  }

  std::unique_ptr<RecoveryUi> ui_;
};

struct AlertSeen {
  bool found = false;
  int actionX = -1;
  int cancelX = -1;
  bool actionIsDefault = false;
};

gboolean inspectAlert(gpointer data) {
  auto* seen = static_cast<AlertSeen*>(data);
  GList* all = gtk_window_list_toplevels();
  GtkDialog* dialog = nullptr;
  for (GList* item = all; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
      dialog = GTK_DIALOG(item->data);
    }
  }
  g_list_free(all);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  GtkWidget* action = gtk_dialog_get_widget_for_response(dialog, 0);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(dialog, 1);
  if (action == nullptr || cancel == nullptr || gtk_widget_get_allocated_width(action) <= 1) {
    return G_SOURCE_CONTINUE;
  }
  seen->found = std::string(gtk_button_get_label(GTK_BUTTON(action))) == "恢复主控和键位" &&
                std::string(gtk_button_get_label(GTK_BUTTON(cancel))) == "取消";
  gtk_widget_translate_coordinates(action, GTK_WIDGET(dialog), 0, 0, &seen->actionX, nullptr);
  gtk_widget_translate_coordinates(cancel, GTK_WIDGET(dialog), 0, 0, &seen->cancelX, nullptr);
  seen->actionIsDefault = gtk_widget_has_default(action);
  gtk_dialog_response(dialog, 1);
  return G_SOURCE_REMOVE;
}

TEST_F(GtkRecoveryUiTest, AlertPutsItsFirstButtonLastAsTheDefault) {
  AlertSeen seen;
  g_timeout_add(20, inspectAlert, &seen);
  EXPECT_EQ(ui_->alert("恢复这把键盘的厂家主控和键位？", "恢复前会独立备份。", {"恢复主控和键位", "取消"}), 1);
  ASSERT_TRUE(seen.found);
  EXPECT_GT(seen.actionX, seen.cancelX);
  EXPECT_TRUE(seen.actionIsDefault);
}

TEST_F(GtkRecoveryUiTest, ProgressWindowKeepsItsFramesRefusesToCloseAndTakesPostedStatus) {
  ui_->showProgress("Velto · 原厂恢复", "正在检查键盘和独立备份…");
  GtkWindow* window = shownWindow("Velto · 原厂恢复");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(gtk_window_get_deletable(window));
  EXPECT_FALSE(gtk_window_get_resizable(window));
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(window)), 420);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(window)), 100);

  GtkWidget* layout = gtk_bin_get_child(GTK_BIN(window));
  GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
  ASSERT_EQ(g_list_length(children), 2u);
  GtkWidget* label = GTK_WIDGET(g_list_nth_data(children, 0));
  GtkWidget* bar = GTK_WIDGET(g_list_nth_data(children, 1));
  g_list_free(children);
  ASSERT_TRUE(GTK_IS_LABEL(label));
  ASSERT_TRUE(GTK_IS_PROGRESS_BAR(bar));
  // Frames from the bottom-left origin: label 20, 46, 385 x 50 (two lines of
  // text above the bar); bar 20, 26, 380 x 16.
  const GdkRectangle labelFrame = frameIn(label, window);
  const GdkRectangle barFrame = frameIn(bar, window);
  EXPECT_EQ((std::array<int, 4>{labelFrame.x, labelFrame.y, labelFrame.width, labelFrame.height}),
            (std::array<int, 4>{20, 100 - 46 - 50, 385, 50}));
  EXPECT_EQ((std::array<int, 4>{barFrame.x, barFrame.y, barFrame.width, barFrame.height}),
            (std::array<int, 4>{20, 100 - 26 - 16, 380, 16}));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "正在检查键盘和独立备份…");

  // The window manager's close request is refused.
  gpointer watched = window;
  g_object_add_weak_pointer(G_OBJECT(window), &watched);
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  gtk_main_do_event(close);
  gdk_event_free(close);
  ASSERT_NE(watched, nullptr) << "the progress window was closed";
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

  // Status from a worker thread reaches the label on the main loop, in order.
  std::thread worker([this] {
    ui_->post([this] { ui_->setStatus("正在进入引导器并双读主控，请保持供电…"); });
    ui_->post([this] { ui_->setStatus("正在恢复主控程序并逐页回读…"); });
    ui_->post([this] { ui_->quit(); });
  });
  ui_->run();
  worker.join();
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "正在恢复主控程序并逐页回读…");

  ui_->hideProgress();
  EXPECT_EQ(watched, nullptr);
}

// The whole of the status text shows inside the label's frame, and the label,
// the bar and the window keep their frames and size.
void expectWholeStatus(GtkWindow* window, const std::string& setting) {
  // A changed setting reaches the widgets with the next frames.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < settled) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(window)), 420) << setting;
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(window)), 100) << setting;
  GtkWidget* layout = gtk_bin_get_child(GTK_BIN(window));
  GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
  GtkWidget* label = GTK_WIDGET(g_list_nth_data(children, 0));
  GtkWidget* bar = GTK_WIDGET(g_list_nth_data(children, 1));
  g_list_free(children);
  auto frameOf = [window](GtkWidget* widget) {
    std::array<int, 4> frame{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
    gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), 0, 0, &frame[0], &frame[1]);
    return frame;
  };
  EXPECT_EQ(frameOf(label), (std::array<int, 4>{20, 100 - 46 - 50, 385, 50})) << setting;
  EXPECT_EQ(frameOf(bar), (std::array<int, 4>{20, 100 - 26 - 16, 380, 16})) << setting;
  PangoLayout* text = gtk_label_get_layout(GTK_LABEL(label));
  EXPECT_FALSE(pango_layout_is_ellipsized(text)) << setting;
  int width = 0, height = 0;
  pango_layout_get_pixel_size(text, &width, &height);
  EXPECT_LE(width, 385) << setting;
  EXPECT_LE(height, 50) << setting;
}

// The one instruction the user must follow shows whole at common desktop
// font settings: a 12-point sans font, and the default font and an 11-point
// one at 1.25 text scaling (120 dpi); both when the window opens with the
// setting and when the desktop changes it while the window is shown.
TEST_F(GtkRecoveryUiTest, ProgressLabelShowsTheWholePromptAtLargerFonts) {
  constexpr const char* kPrompt = "请按住下排最右 Fn，再按上排最左键，松手后继续核对。";
  struct Setting {
    const char* font;
    int dpi;
  };
  GtkSettings* settings = gtk_settings_get_default();
  auto apply = [settings](const Setting& setting) {
    g_object_set(settings, "gtk-font-name", setting.font, "gtk-xft-dpi", setting.dpi * PANGO_SCALE, nullptr);
  };
  for (const Setting& setting : {Setting{"Sans 12", 96}, Setting{"Sans 10", 120}, Setting{"Sans 11", 120}}) {
    const std::string name = std::string(setting.font) + " at " + std::to_string(setting.dpi) + " dpi";
    apply(setting);
    ui_->showProgress("Velto · 原厂恢复", "正在检查键盘和独立备份…");
    ui_->setStatus(kPrompt);
    GtkWindow* window = shownWindow("Velto · 原厂恢复");
    ASSERT_NE(window, nullptr) << name;
    expectWholeStatus(window, name);
    ui_->hideProgress();

    gtk_settings_reset_property(settings, "gtk-font-name");
    gtk_settings_reset_property(settings, "gtk-xft-dpi");
    ui_->showProgress("Velto · 原厂恢复", kPrompt);
    window = shownWindow("Velto · 原厂恢复");
    ASSERT_NE(window, nullptr) << name;
    apply(setting);
    expectWholeStatus(window, name + ", changed while shown");
    ui_->hideProgress();
    gtk_settings_reset_property(settings, "gtk-font-name");
    gtk_settings_reset_property(settings, "gtk-xft-dpi");
  }
}

}  // namespace
}  // namespace velto::testing
