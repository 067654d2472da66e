#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "desktop/shell/entry_line.h"
#include "desktop/shell/local_entry.h"
#include "desktop/shell/r63_shell.h"
#include "service/settings_lock.h"

namespace velto::shell {
namespace {

constexpr auto startupTimeout = std::chrono::seconds(30);
constexpr int pageRequestTimeoutSeconds = 60;

const char* const launchFailedMessage = "无法启动应用内的后台服务。请重新解压完整的下载包。";
const char* const timeoutMessage = "后台服务启动超时。请退出后重新打开。";
const char* const badEntryMessage = "后台服务未能打开本地设置页。";
const char* const exitedMessage = "后台服务已退出。请重新打开桌面助手。";
const char* const settingsInUseMessage =
    "另一个 Velto 正在使用同一份设置（在本会话或同一用户的另一个会话中）。请先退出它，再打开这一个。";

}  // namespace

void R63Shell::startCore() {
  auto launched = launcher_.launchPiped(process_.helper, {"--shell", "--parent", std::to_string(getpid())});
  if (!launched) {
    failure(launchFailedMessage);
    return;
  }
  child = ServiceTask{launched->pid};
  pipe = std::make_shared<platform::UniqueFd>(std::move(launched->output));

  loop_.watchProcessExit(child->pid, [this, alive = weak()] {
    if (alive.lock()) serviceExited();
  });

  // The reader blocks on the pipe, so it runs on its own thread; it holds
  // the pipe, and reaches the shell only through the mailbox.
  std::thread([pipe = pipe, mailbox = mailbox_, this, alive = weak()] {
    std::string text = entryLineText(readEntryBytes(pipe->get()));
    {
      // The lock is held across the post, so the loop pointer cannot be changed under it by
      // another holder of the mutex; when it is null the line is dropped.
      std::lock_guard lock(mailbox->mutex);
      if (mailbox->loop) {
        mailbox->loop->post([this, alive, text] {
          if (alive.lock()) handleLine(text);
        });
      }
    }
    // Reading goes on after the line, since a full pipe would block the service's next write.
    drainToEnd(pipe->get());
  }).detach();

  loop_.postAfter(startupTimeout, [this, alive = weak()] {
    if (alive.lock() && !entry && !quitting) failure(timeoutMessage);
  });
}

void R63Shell::handleLine(const std::string& text) {
  if (quitting) return;
  auto url = isLocalEntry(text);
  if (!url) {
    failure(badEntryMessage);
    return;
  }
  entry = std::move(url);
  web->loadUrl(entry->text, pageRequestTimeoutSeconds);
  armLoadDeadline();
}

void R63Shell::serviceExited() {
  auto status = launcher_.reap(child->pid);
  child->running = false;
  if (quitting) return;
  // In the self-test the service ending at all, even cleanly, leaves the
  // check without its page.
  if (status.exited && status.code == 0 && !process_.checkingUI) {
    terminate();
    return;
  }
  failure(status.exited && status.code == service::settingsInUseStatus ? settingsInUseMessage : exitedMessage);
}

void R63Shell::failure(const std::string& message) {
  if (didShowError || quitting) return;
  didShowError = true;
  if (process_.checkingUI) {
    // No alert shows the reason here; whoever reads the verdict finds it on
    // standard error.
    std::cerr << "velto: " << message << '\n' << std::flush;
    writeVerdict("{\"ui\":false}");
    terminate();
    return;
  }
  app_.showAlert(process_.productName, message, "退出", [this, alive = weak()] {
    if (alive.lock()) terminate();
  });
}

}  // namespace velto::shell
