#pragma once
// Threads started for short jobs (the resume, the update, the delayed interrupt), owned by the
// console and joined before it goes away. Spawn and JoinAll may be called from any thread.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnix::console {

class TaskGroup {
  public:
    TaskGroup() = default;
    ~TaskGroup() { JoinAll(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    /// Runs `job` on a new thread. Finished threads of earlier jobs are joined here.
    void Spawn(std::function<void()> job) {
        std::list<Task> finished;
        {
            std::lock_guard lock(mu_);
            for (auto it = tasks_.begin(); it != tasks_.end();) {
                auto next = std::next(it);
                if (it->done->load()) finished.splice(finished.end(), tasks_, it);
                it = next;
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            tasks_.push_back(Task{std::thread([job = std::move(job), done] {
                                      job();
                                      done->store(true);
                                  }),
                                  done});
        }
        for (Task& t : finished) t.thread.join();
    }

    /// Waits for every job, including jobs that running jobs start meanwhile. A job that calls
    /// this does not wait for itself.
    void JoinAll() {
        while (true) {
            std::list<Task> tasks;
            {
                std::lock_guard lock(mu_);
                if (tasks_.empty()) return;
                tasks.swap(tasks_);
            }
            for (Task& t : tasks) {
                if (t.thread.get_id() == std::this_thread::get_id()) {
                    t.thread.detach();
                } else {
                    t.thread.join();
                }
            }
        }
    }

  private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::list<Task> tasks_;
};

}  // namespace tarnix::console
