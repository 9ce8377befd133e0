#pragma once
// The one line of status the splash screen shows, shared between the thread
// that updates and the thread that draws.

#include <functional>
#include <mutex>
#include <string>

// A text that one thread replaces whole while another reads it. The text is
// only reachable through set() and get(), which take the same lock, so a
// reader always gets one complete text: the one before a replacement or the
// one after it.
class StatusText {
public:
    explicit StatusText(std::string initial);

    // Replaces the text and tells the listener, if any, in the same order.
    void set(std::string text);

    // A copy of the current text.
    std::string get() const;

    // Called with every new text, under the lock, so listeners see the
    // replacements in the order they happened. Used to watch the updater.
    using Listener = std::function<void(const std::string&)>;
    void set_listener(Listener listener);

private:
    mutable std::mutex mutex_;
    std::string text_;
    Listener listener_;
};
