#include "protocol/generator/EnumCheckEmitter.h"

#include <set>

#include "protocol/generator/Names.h"

namespace ovgen {

// Inline in the header: a parse checks every enum value it reads, and a call per value cost more
// than the check.
void EnumCheckEmitter::declare(pb::io::Printer& p) const {
  std::set<int32_t> values;
  for (int i = 0; i < enum_->value_count(); ++i) values.insert(enum_->value(i)->number());
  const int64_t span = static_cast<int64_t>(*values.rbegin()) - *values.begin() + 1;
  std::map<std::string, std::string> vars{{"check", enumCheckName(enum_)},
                                          {"low", std::to_string(*values.begin())},
                                          {"high", std::to_string(*values.rbegin())}};
  if (span == static_cast<int64_t>(values.size())) {
    p.Print(vars,
            "inline bool $check$(int32_t value) { return value >= $low$ && value <= $high$; }\n");
    return;
  }
  p.Print(vars, R"(inline bool $check$(int32_t value) {
  switch (value) {
)");
  for (int32_t value : values) p.Print("    case $value$:\n", "value", std::to_string(value));
  p.Print(R"(      return true;
    default:
      return false;
  }
}
)");
}

}  // namespace ovgen
