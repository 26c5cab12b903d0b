/*
 * Builds each error as a node that is not changed afterwards, linked to its cause and, for a join,
 * to a second branch. Wrapping puts a new node on top, so copies can share one chain. Is and Code
 * search the tree through Walk, and equality compares two trees through Same.
 */
#include "platform/base/error.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ekv::base {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text)})) {}

Error Error::FromCode(std::error_code code, std::string_view op) {
  std::string text = code.message();
  if (!op.empty()) text = std::string(op) + ": " + text;
  return Error(std::make_shared<Node>(Node{std::move(text), code}));
}

Error Error::FromErrno(int err, std::string_view op) {
  return FromCode(std::error_code(err, std::generic_category()), op);
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Wrapped(std::move(text), std::move(cause));
}

Error Error::Wrapped(std::string text, Error cause) {
  // The empty code and null identity make this node match nothing itself; a search goes on to the
  // cause.
  return Error(std::make_shared<Node>(Node{std::move(text), {}, nullptr, std::move(cause.node_)}));
}

Error Error::Join(Error first, Error second) {
  std::string text = first.Message() + "\n" + second.Message();
  return Error(std::make_shared<Node>(
      Node{std::move(text), {}, nullptr, std::move(first.node_), std::move(second.node_)}));
}

template <class Pred>
bool Error::Walk(const Node* n, Pred&& pred) {
  // Checks a node, then its whole second branch, then its cause. Only joins recurse; a plain chain
  // is a loop.
  while (n != nullptr) {
    if (pred(*n)) return true;
    if (n->other && Walk(n->other.get(), pred)) return true;
    n = n->cause.get();
  }
  return false;
}

bool Error::Same(const Node* a, const Node* b) {
  // Stops as equal once both sides reach the same node, be it a shared tail or null.
  while (a != b) {
    if (a == nullptr || b == nullptr) return false;
    if (a->identity != b->identity || a->code != b->code || a->text != b->text) return false;
    if (!Same(a->other.get(), b->other.get())) return false;
    a = a->cause.get();
    b = b->cause.get();
  }
  return true;
}

bool Error::Is(const Sentinel& sentinel) const {
  return Walk(node_.get(), [&](const Node& n) { return n.identity == &sentinel; });
}

bool Error::Is(std::errc code) const {
  // A node without a platform code holds an empty one, which must not take part in the comparison.
  return Walk(node_.get(), [&](const Node& n) { return n.code && n.code == code; });
}

std::error_code Error::Code() const {
  std::error_code found;
  Walk(node_.get(), [&](const Node& n) {
    if (!n.code) return false;
    found = n.code;
    return true;
  });
  return found;
}

Error Sentinel::operator()() const {
  return Error(std::make_shared<Error::Node>(Error::Node{std::string(text_), {}, this}));
}

Error Sentinel::With(std::string_view detail) const {
  std::string text(text_);
  text += ": ";
  text += detail;
  return Error::Wrapped(std::move(text), (*this)());
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy. "%d of %d" with 3 and 10
  // measures 7; the second pass is given 8 to fit the terminator. A negative n leaves the result
  // empty.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  }
  va_end(args);
  return out;
}

}  // namespace ekv::base
