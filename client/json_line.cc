#include "client/json_line.h"

#include <vector>

namespace client {
namespace {

// The library writes the scalars and the strings (escapes, number forms);
// only the separators and the walk are ours.
template <typename Json>
void AppendLeaf(const Json& leaf, std::string& out) {
  out += leaf.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

template <typename Json>
std::string Encode(const Json& root) {
  // One frame per open array or object: the container and its next child.
  struct Frame {
    const Json* node;
    typename Json::const_iterator next;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& node) {
    if (!node.is_structured() || node.empty()) {
      AppendLeaf(node, out);  // also gives "{}" and "[]"
      return;
    }
    out += node.is_object() ? '{' : '[';
    stack.push_back(Frame{&node, node.cbegin()});
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->cend()) {
      out += top.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.node->cbegin()) out += ", ";
    const auto child = top.next++;
    if (top.node->is_object()) {
      AppendLeaf(Json(child.key()), out);
      out += ": ";
    }
    open(*child);  // may grow the stack: `top` is not used after this
  }
  return out;
}

}  // namespace

std::string ToJsonLine(const nlohmann::ordered_json& value) { return Encode(value); }
std::string ToJsonLine(const nlohmann::json& value) { return Encode(value); }

}  // namespace client
