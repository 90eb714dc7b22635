#pragma once

#include <QThread>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/EventLoopMailbox.h"
#include "base/Exception.h"

class QObject;

// A thread running an event loop on TEpollEventDispatcher: where the server
// lives in the program with windows, so that the window and the handhelds
// never wait for each other. Other threads hand it work through Post (and
// forget it) or Call (and wait for it); both go through a TEventLoopMailbox,
// whose standard mutex a thread checker sees.
class TServerThread {
public:
    TServerThread();
    // Ends the loop and joins the thread; whatever is still posted is dropped.
    ~TServerThread();
    TServerThread(const TServerThread&) = delete;
    TServerThread& operator=(const TServerThread&) = delete;

    // Lives on the thread: the parent of the server's objects there.
    QObject* Context() const;
    bool IsCurrent() const;

    void Post(std::function<void()> work) const;

    // Runs work on the thread and returns what it returns, or raises what it
    // raised. The loop there never blocks, so the wait is one pass at most.
    // Runs at once when called on the thread itself. Raises Exception when
    // the loop ended before the work could run.
    template <typename F> auto Call(F&& work) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (IsCurrent())
            return work();
        // Owned by the task, so that a task the ending loop drops unrun
        // answers as it goes; the caller returns only once it is answered.
        auto done =
            std::make_shared<TAnswer<std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>>>();
        auto answer = done->Future();
        Post([done = std::move(done), &work] {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    done->Give(true);
                } else {
                    done->Give(std::optional<R>(work()));
                }
            } catch (...) {
                done->Fail(std::current_exception());
            }
        });
        if constexpr (std::is_void_v<R>)
            answer.get();
        else
            return std::move(*answer.get());
    }

private:
    // What a Call waits for: failed with the thread's end when it is freed
    // unanswered.
    template <typename T> class TAnswer {
    public:
        TAnswer() = default;
        ~TAnswer() {
            if (!m_answered)
                m_promise.set_exception(std::make_exception_ptr(Ended()));
        }
        TAnswer(const TAnswer&) = delete;
        TAnswer& operator=(const TAnswer&) = delete;
        std::future<T> Future() { return m_promise.get_future(); }
        void Give(T value) {
            m_promise.set_value(std::move(value));
            m_answered = true;
        }
        void Fail(std::exception_ptr error) {
            m_promise.set_exception(std::move(error));
            m_answered = true;
        }

    private:
        std::promise<T> m_promise;
        bool m_answered = false;
    };
    static Exception Ended();

    class TLoop;
    std::unique_ptr<TLoop> m_thread;
    TEventLoopMailbox::TPoster m_poster;
};
