#include "platform/graphql/ast.h"

#include <vector>

namespace nta::graphql {

void CopyDeep(Value& to, const Value& from) {
  struct Open {
    Value* to;
    const Value* from;
  };
  auto shell = [](const Value& v) {
    Value out;
    out.kind = v.kind;
    out.boolean = v.boolean;
    out.text = v.text;
    out.loc = v.loc;
    return out;
  };
  std::vector<Open> open{{&to, &from}};
  while (!open.empty()) {
    Open o = open.back();
    open.pop_back();
    // Each container's storage is sized before its values are put in: the places kept
    // in `open` stay where they are.
    o.to->list.reserve(o.from->list.size());
    for (const auto& e : o.from->list) {
      o.to->list.push_back(shell(e));
      if (!e.list.empty() || !e.fields.empty()) open.push_back({&o.to->list.back(), &e});
    }
    o.to->fields.reserve(o.from->fields.size());
    for (const auto& [k, e] : o.from->fields) {
      o.to->fields.emplace_back(k, shell(e));
      if (!e.list.empty() || !e.fields.empty()) open.push_back({&o.to->fields.back().second, &e});
    }
  }
}

void ReleaseDeep(Value& v) {
  std::vector<Value> pending;
  auto take = [&](Value& from) {
    for (auto& e : from.list) pending.push_back(std::move(e));
    for (auto& [k, e] : from.fields) pending.push_back(std::move(e));
    from.list.clear();
    from.fields.clear();
  };
  take(v);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    take(last);  // `last` then ends with nothing below it
  }
}

}  // namespace nta::graphql
