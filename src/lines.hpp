#pragma once
#include <cstddef>
#include <iterator>
#include <string_view>

// The lines of a text, each without its line feed: the pieces between line
// feeds, the last one included (empty after a final line feed). Every reader
// of a program's or the kernel's line-based text takes its lines from here.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    iterator(std::string_view text, size_t start) : text_(text), start_(start) { find_end(); }
    std::string_view operator*() const { return text_.substr(start_, end_ - start_); }
    iterator& operator++() {
      start_ = end_ == text_.size() ? std::string_view::npos : end_ + 1;
      find_end();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return start_ == other.start_; }

   private:
    void find_end() {
      if (start_ == std::string_view::npos) return;
      end_ = text_.find('\n', start_);
      if (end_ == std::string_view::npos) end_ = text_.size();
    }
    std::string_view text_;
    size_t start_ = std::string_view::npos;
    size_t end_ = 0;
  };

  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, std::string_view::npos); }

 private:
  std::string_view text_;
};

inline Lines lines_of(std::string_view text) { return Lines(text); }
