#include "protocol/generator/EnumCheckEmitter.h"

#include <set>

#include "protocol/generator/Names.h"

namespace ovgen {

void EnumCheckEmitter::declare(pb::io::Printer& p) const {
  p.Print("bool $check$(int32_t value);\n", "check", enumCheckName(enum_));
}

void EnumCheckEmitter::define(pb::io::Printer& p) const {
  std::set<int32_t> values;
  for (int i = 0; i < enum_->value_count(); ++i) values.insert(enum_->value(i)->number());
  const int64_t span = static_cast<int64_t>(*values.rbegin()) - *values.begin() + 1;
  std::map<std::string, std::string> vars{{"check", enumCheckName(enum_)},
                                          {"low", std::to_string(*values.begin())},
                                          {"high", std::to_string(*values.rbegin())}};
  if (span == static_cast<int64_t>(values.size())) {
    p.Print(vars, R"(
bool $check$(int32_t value) { return value >= $low$ && value <= $high$; }
)");
    return;
  }
  p.Print(vars, R"(
bool $check$(int32_t value) {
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
