#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/recovery_ui.h"

namespace velto::testing {

// The recovery's desktop with scripted answers: alerts answer from `answers`
// (the first button when it runs out), the chooser answers `chosen`, and a
// small real main loop runs what other threads post, in order.
class ScriptedUi final : public platform::RecoveryUi {
 public:
  struct Alert {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
  };

  std::deque<int> answers;
  std::optional<std::filesystem::path> chosen;
  // Runs on the main loop while the chooser is "open" (a file changing after
  // the user picked it, for example).
  std::function<void()> onChoose;
  // Runs as each alert is shown, before it is answered.
  std::function<void(const std::string& message)> onAlert;

  std::vector<Alert> alerts;
  int choosers = 0;
  std::string chooserTitle;
  std::string chooserMessage;
  std::string progressTitle;
  std::vector<std::string> statuses;  // the label's texts, the first one included
  bool progressVisible = false;
  // Calls that only the main thread (the one that made this object) may make
  // but another thread made: a toolkit would not survive them.
  std::atomic<int> offMainThread{0};

  int alert(const std::string& message, const std::string& informative,
            const std::vector<std::string>& buttons) override {
    onMain();
    alerts.push_back({message, informative, buttons});
    if (onAlert) onAlert(message);
    if (answers.empty()) return 0;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::optional<std::filesystem::path> chooseFile(const std::string& title,
                                                  const std::string& message) override {
    onMain();
    ++choosers;
    chooserTitle = title;
    chooserMessage = message;
    if (onChoose) onChoose();
    return chosen;
  }

  void showProgress(const std::string& title, const std::string& status) override {
    onMain();
    progressTitle = title;
    statuses.push_back(status);
    progressVisible = true;
  }
  void setStatus(const std::string& status) override {
    onMain();
    if (progressVisible) statuses.push_back(status);
  }
  void hideProgress() override {
    onMain();
    progressVisible = false;
  }

  void post(std::function<void()> work) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

  void run() override {
    onMain();
    running_ = true;
    while (running_) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        ready_.wait(hold, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }
  void quit() override {
    onMain();
    running_ = false;
  }

  const Alert& last() const { return alerts.back(); }
  std::size_t pending() {
    std::lock_guard<std::mutex> hold(mutex_);
    return queue_.size();
  }

 private:
  void onMain() {
    if (std::this_thread::get_id() != mainThread_) ++offMainThread;
  }

  const std::thread::id mainThread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // main loop only
};

// Hands the recovery a ScriptedUi the test keeps looking at.
class BorrowedUi final : public platform::RecoveryUi {
 public:
  explicit BorrowedUi(platform::RecoveryUi& ui) : ui_(ui) {}
  int alert(const std::string& m, const std::string& i, const std::vector<std::string>& b) override {
    return ui_.alert(m, i, b);
  }
  std::optional<std::filesystem::path> chooseFile(const std::string& t, const std::string& m) override {
    return ui_.chooseFile(t, m);
  }
  void showProgress(const std::string& t, const std::string& s) override { ui_.showProgress(t, s); }
  void setStatus(const std::string& s) override { ui_.setStatus(s); }
  void hideProgress() override { ui_.hideProgress(); }
  void post(std::function<void()> work) override { ui_.post(std::move(work)); }
  void run() override { ui_.run(); }
  void quit() override { ui_.quit(); }

 private:
  platform::RecoveryUi& ui_;
};

}  // namespace velto::testing
