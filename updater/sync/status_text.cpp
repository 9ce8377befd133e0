/*
 * Keeps the text and its listener under one mutex.
 */
#include "sync/status_text.h"

#include <utility>

StatusText::StatusText(std::string initial) : text_(std::move(initial)) {}

void StatusText::set(std::string text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
    // The lock is still held and is not recursive, so a listener must not call get() or set().
    if (listener_)
        listener_(text_);
}

std::string StatusText::get() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

void StatusText::set_listener(Listener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}
