/*
 * Turns one protobuf field descriptor into the C++ text that its message class and builder need.
 * makeFieldEmitter picks an emitter by the field's kind, and the FieldEmitter constructor works
 * out the substitution variables that the templates share. From then on the object does not
 * change: its methods print fragments into the caller's Printer and put any extra variables into a
 * copy of the map. The fragments meet in the printed code, so storage, parse, size, write and
 * bound must agree on member names and on what an absent field looks like. Bounds that follow from
 * types alone are computed here, while lengths and counts are left to the printed code.
 */
#include "protocol/generator/FieldEmitters.h"

#include <set>

#include "protocol/generator/Names.h"
#include "protocol/generator/ov_options.pb.h"

namespace ovgen {

namespace {

// Wraps the text of an expression, not a value: the choice between the real and the redacted text
// is made by the printed code, from its own `redact`. The outer parentheses matter, because the
// result is pasted between `+` operators, which bind tighter than `?:`.
std::string redactable(bool secret, const std::string& printed) {
  return secret ? "(redact ? std::string(ovpb::kRedacted) : " + printed + ")" : printed;
}

}  // namespace

// Some keys exist for some kinds only: `type` and `read_nested` for messages, `enum_check` for
// enums, `default` for single values that are not messages. A template that uses one of them must
// be printed for that kind alone, since the Printer treats an undefined variable as an error.
FieldEmitter::FieldEmitter(const pb::FieldDescriptor* field, const FieldKind& kind,
                           bool absentListEqualsEmpty)
    : field_(field), kind_(kind), absentListEqualsEmpty_(absentListEqualsEmpty) {
  const bool secret = field->options().GetExtension(ovgen::secret);
  vars_["name"] = field->name();
  vars_["Name"] = capitalized(field->name());
  vars_["number"] = std::to_string(field->number());
  vars_["class"] = className(field->containing_type());
  vars_["builder"] = className(field->containing_type()) + "_Builder";
  vars_["cpptype"] = kind.cppType;
  vars_["runtime"] = kind.runtimeName;
  vars_["size"] = kind.sizeName;
  vars_["wiretype"] = kind.wireType;
  vars_["element_tag"] = std::to_string(elementTag(field));
  vars_["packed_tag"] = std::to_string(packedTag(field));
  // Types that are worth moving are handed out by const reference, the others by value. Setters
  // take both by value and move the first sort into place.
  vars_["getter_type"] = kind.passByValueAndMove ? "const " + kind.cppType + "&" : kind.cppType;
  vars_["move_value"] = kind.passByValueAndMove ? "std::move(value)" : "value";
  if (kind.isMessage) {
    vars_["type"] = className(field->message_type());
    // Both forms are expressions to be pasted into a parse case, so the printed parse function
    // must have `input` and `registry` in scope. The inline form reads from `input` itself, the
    // other from `input.shared()`.
    vars_["read_nested"] =
        readInlineByHolders(field->message_type())
            ? "ovpb::MessageReader::readNestedInline<" + vars_["type"] + ">(input, registry)"
            : "ovpb::MessageReader::readNested<" + vars_["type"] + ">(input.shared(), registry)";
  }
  if (kind.isEnum) vars_["enum_check"] = enumCheckName(field->enum_type());
  // Messages and lists get no default text: a null pointer or an empty optional stands for their
  // absence.
  if (!kind.isMessage && !field->is_repeated()) vars_["default"] = defaultValue(field);
  // The printed and hashed expressions name either the storage member, such as `count_`, or a
  // variable called `element`. List templates that use the second form must therefore call their
  // loop variable `element`.
  vars_["printed"] = redactable(secret, printedValue(field, field->name() + "_"));
  vars_["printed_element"] = redactable(secret, printedValue(field, "element"));
  vars_["hash_singular"] = hashOfSingular(field, field->name() + "_");
  vars_["hash_element"] = hashOfElement(field, "element");
  vars_["secret"] = secret ? "true" : "false";
}

// Tests presence alone; whether a nested message is itself complete is left to
// emitInitializedCheck.
void FieldEmitter::emitRequiredCheck(Printer& p) const {
  if (field_->is_required()) p.Print(vars_, "  if (!has$Name$_) return false;\n");
}

// `store` is finished C++ text without its last semicolon, which the template adds, and it refers
// to the number read as `value`. Variables inside it are not expanded again, so the caller must
// have filled them in. A number the enum does not know skips the store, and with it any presence
// flag, and is kept under the field's number among the unknown fields.
void FieldEmitter::emitEnumCheckedStore(Printer& p, const std::string& store) const {
  Vars vars = vars_;
  vars["store"] = store;
  p.Print(vars, R"(        const int32_t value = input.readEnum();
        if ($enum_check$(value)) {
          $store$;
        } else {
          unknownFieldsOf(message, unknownFields).mergeVarintField($number$, value);
        }
)");
}

uint32_t FieldEmitter::parseTag() const { return elementTag(field_); }

// Entries of `flow` win over field variables of the same name. The result is a copy, so one parse
// case's label and next step do not leak into another fragment.
Vars FieldEmitter::withFlow(const Vars& flow) const {
  Vars vars = vars_;
  for (const auto& [name, value] : flow) vars[name] = value;
  return vars;
}

// Builds the store statement first and then the case around it. For a single int32 field `count`
// the store is `message.count_ = input.readInt32();` followed by `message.hasCount_ = true`; for a
// list it is one appendTo call.
void FieldEmitter::emitValueCase(Printer& p, bool append, const Vars& flow) const {
  // Parsing stores straight into the message in progress, which the parse holds already.
  auto store = [&](const std::string& value, const std::string& indent) {
    // Neither form ends in a semicolon, because both templates that receive the text add one.
    // `indent` serves the second line of the single form, which sits deeper inside the enum check.
    const std::string target = "message." + field_->name() + "_";
    if (append) return "appendTo(" + target + ", " + value + ")";
    return target + " = " + value + ";\n" + indent + "message.has" + vars_.at("Name") + "_ = true";
  };
  Vars vars = withFlow(flow);
  // The enum case needs its own braces: the checked store declares an initialised `value`, and C++
  // forbids a switch from jumping past that into a later case.
  if (kind_.isEnum) {
    p.Print(vars, "      case $element_tag$: {\n$label$");
    emitEnumCheckedStore(p, store("value", "          "));
    p.Print(vars, "        $next$\n      }\n");
    return;
  }
  if (!append && (kind_.runtimeName == "String" || kind_.runtimeName == "Bytes")) {
    // Read into the field's own buffer, which a field met again reuses.
    vars["store"] = "input.read" + kind_.runtimeName + "(message." + field_->name() +
                    "_);\n        message.has" + vars_.at("Name") + "_ = true";
  } else {
    // Numbers, flags and all list elements come here. A text or bytes element has no earlier
    // buffer to reuse, so it is read as a new value and appended.
    vars["store"] = store("input.read" + kind_.runtimeName + "()", "        ");
  }
  p.Print(vars, R"(      case $element_tag$:
$label$        $store$;
        $next$
)");
}

void FieldEmitter::emitListEquality(Printer& p) const {
  // Compares through the accessors, which answer an empty list for an absent one; that is what
  // makes the two equal in this mode.
  if (absentListEqualsEmpty_) {
    p.Print(vars_, kind_.isMessage
                       ? "  if (!ovpb::messageListsEqual($name$(), that.$name$())) return false;\n"
                       : "  if ($name$() != that.$name$()) return false;\n");
    return;
  }
  // An absent list equals only another absent list.
  p.Print(vars_, "  if ($name$_.has_value() != that.$name$_.has_value()) return false;\n");
  // The line printed before has settled that both lists are present or both absent, so testing
  // this side is enough before dereferencing both.
  p.Print(vars_, kind_.isMessage
                     ? "  if ($name$_ && !ovpb::messageListsEqual(*$name$_, *that.$name$_)) "
                       "return false;\n"
                     : "  if ($name$_ && *$name$_ != *that.$name$_) return false;\n");
}

namespace {

// Bounded nested messages are no longer than a two-byte length says.
constexpr size_t kLongestNestedEncoding = (1 << 14) - 1;

// Each byte of a varint carries seven bits. For 300 the loop runs once, as 300 >> 7 is 2, and the
// answer is 2; zero still takes one byte.
size_t varintBytes(uint64_t value) {
  size_t bytes = 1;
  for (; value >= 0x80; value >>= 7) ++bytes;
  return bytes;
}

// Declared ahead because it and longestFieldWrite call each other, one per message and one per
// field.
std::optional<size_t> longestEncodingWithout(const pb::Descriptor* type, size_t limit,
                                             std::set<const pb::Descriptor*> open);

// The most bytes a number or flag value takes; nothing for texts, bytes and messages.
std::optional<size_t> longestValueBytes(pb::FieldDescriptor::Type type) {
  // An int32 is given ten bytes because a negative one is sign-extended to 64 bits on the wire,
  // while zigzag keeps a sint32 within five. PackedListEmitter::emitBound dereferences the answer
  // without a test, so a numeric type that may be packed needs an entry here.
  static const std::map<pb::FieldDescriptor::Type, size_t> longestValue = {
      {pb::FieldDescriptor::TYPE_BOOL, 1},   {pb::FieldDescriptor::TYPE_FLOAT, 4},
      {pb::FieldDescriptor::TYPE_ENUM, 5},   {pb::FieldDescriptor::TYPE_SINT32, 5},
      {pb::FieldDescriptor::TYPE_INT32, 10}, {pb::FieldDescriptor::TYPE_INT64, 10},
      {pb::FieldDescriptor::TYPE_UINT64, 10}};
  const auto found = longestValue.find(type);
  if (found == longestValue.end()) return std::nullopt;
  return found->second;
}

// The three bits of the wire type do not change the length, so they are left at zero. Field 15
// gives 120 and one byte, field 16 gives 128 and two.
size_t tagBytes(const pb::FieldDescriptor* field) {
  return varintBytes(static_cast<uint64_t>(field->number()) << 3);
}

// The longest write of a singular number, flag or message field; nothing for other fields.
// `open` holds the types whose bound is being computed, so a type that holds itself has none.
std::optional<size_t> longestFieldWrite(const pb::FieldDescriptor* field,
                                        const std::set<const pb::Descriptor*>& open) {
  // The number of elements is not known from the type, so no constant can cover a list, not even
  // one of flags.
  if (field->is_repeated()) return std::nullopt;
  if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
    // The nested type must fit the nested limit by itself, whatever limit the outer call was
    // given. A nested message of at most 20 bytes in field 2 then costs 1 for the tag, 1 for the
    // length and 20, so 22.
    const auto nested = longestEncodingWithout(field->message_type(), kLongestNestedEncoding, open);
    if (!nested) return std::nullopt;
    return tagBytes(field) + varintBytes(*nested) + *nested;
  }
  const auto value = longestValueBytes(field->type());
  if (!value) return std::nullopt;
  return tagBytes(field) + *value;
}

// The bound of a length-delimited field: its tag, the longest length and `content`.
std::string delimitedBound(const pb::FieldDescriptor* field, const std::string& content) {
  // Five bytes hold the varint of any 32-bit length. The constant part is summed here and the rest
  // stays text: a string in field 16 called `note` gives `7 + note_.size()`.
  return std::to_string(tagBytes(field) + 5) + " + " + content;
}

// Adds each element's bound (`vars["each"]`, of `element`) of a list of length-delimited
// elements, stopping once the bound is past what is written without a size.
void printListBound(Printer& p, const Vars& vars) {
  // The early return hands back a partial sum. It tells that the limit is passed, but is no bound
  // for the whole message. It also means this loop must be printed straight into a function that
  // returns `bound`.
  p.Print(vars, R"(  if ($name$_) {
    for (const auto& element : *$name$_) {
      bound += $each$;
      if (bound > ovpb::kLongestBoundWithoutSize) return bound;
    }
  }
)");
}

// Adds up the longest write of every field; an int32 in field 1 and a bool in field 2 give 11 + 2
// = 13. One unbounded field makes the whole type unbounded.
std::optional<size_t> longestEncodingWithout(const pb::Descriptor* type, size_t limit,
                                             std::set<const pb::Descriptor*> open) {
  // `open` is passed by value, so it holds this type and the ones around it, not its siblings. Two
  // fields of the same message type are therefore fine, while a type met again inside itself ends
  // the recursion here.
  if (!open.insert(type).second) return std::nullopt;
  size_t longest = 0;
  for (int i = 0; i < type->field_count(); ++i) {
    const auto field = longestFieldWrite(type->field(i), open);
    if (!field) return std::nullopt;
    longest += *field;
  }
  if (longest > limit) return std::nullopt;
  // A type without fields answers 0, which is still a bound. Callers must test whether the
  // optional holds a value, not whether the number is above zero.
  return longest;
}

// Singular fields: a value and its presence flag.
class SingularEmitter : public FieldEmitter {
 public:
  using FieldEmitter::FieldEmitter;

  std::vector<std::string> messageMemberNames() const override {
    return {field_->name(), "has" + vars_.at("Name")};
  }
};

// optional/required int32, sint32, int64, uint64, bool, float, enum, string and bytes.
class SingularValueEmitter : public SingularEmitter {
 public:
  using SingularEmitter::SingularEmitter;

  // Must list the names that declareBuilderOperations prints, or the collision check would
  // overlook a clash.
  std::vector<std::string> builderMemberNames() const override {
    const std::string& n = vars_.at("Name");
    return {field_->name(), "has" + n, "set" + n, "clear" + n};
  }

  // The getter does not look at the presence flag. It relies on the storage holding the default
  // while the field is absent, which the initialiser sets up and the printed clear operation
  // restores.
  void declareAccessors(Printer& p) const override {
    p.Print(vars_, R"(  bool has$Name$() const { return has$Name$_; }
  $getter_type$ $name$() const { return $name$_; }
)");
  }
  void declareStorage(Printer& p) const override {
    p.Print(vars_, "  $cpptype$ $name$_ = $default$;\n");
  }
  void declarePresence(Printer& p) const override {
    p.Print(vars_, "  bool has$Name$_ = false;\n");
  }
  void declareBuilderOperations(Printer& p) const override {
    p.Print(vars_, R"(  bool has$Name$() const { return view_().has$Name$(); }
  $getter_type$ $name$() const { return view_().$name$(); }
  $builder$& set$Name$($cpptype$ value);
  $builder$& clear$Name$();
)");
  }
  // Set and clear change value and flag together. Clearing the flag alone would leave the old
  // value visible through the getter.
  void defineBuilderOperations(Printer& p) const override {
    p.Print(vars_, R"(
$builder$& $builder$::set$Name$($cpptype$ value) {
  $class$& message = current_();
  message.$name$_ = $move_value$;
  message.has$Name$_ = true;
  return *this;
}

$builder$& $builder$::clear$Name$() {
  $class$& message = current_();
  message.$name$_ = $default$;
  message.has$Name$_ = false;
  return *this;
}
)");
  }

  void emitSize(Printer& p) const override {
    // Sizes that take no branch are added without one: a message of many flags and counts spent
    // more on the branches over their presence than on the sizes.
    const std::string& kind = kind_.runtimeName;
    // The flag counts as 0 or 1 in the product, so an absent field adds nothing although its size
    // is computed from the default it holds. Other kinds, such as texts and enums, keep the
    // branch.
    const bool branchless =
        kind == "Bool" || kind == "Float" || kind == "Int32" || kind == "Int64" || kind == "UInt64";
    p.Print(vars_,
            branchless
                ? "    size += has$Name$_ * ovpb::wire::$size$Size($number$, $name$_);\n"
                : "    if (has$Name$_) size += ovpb::wire::$size$Size($number$, $name$_);\n");
  }
  void emitWrite(Printer& p) const override {
    p.Print(vars_, "  if (has$Name$_) out.write$runtime$($number$, $name$_);\n");
  }
  // Zero can stand for "no bound" because a bounded write takes at least two bytes, one of tag and
  // one of value.
  size_t longestWrite() const override { return longestFieldWrite(field_, {}).value_or(0); }
  void emitWriteInRoom(Printer& p) const override {
    p.Print(vars_, "  if (has$Name$_) out.write$runtime$InRoom($number$, $name$_);\n");
  }
  // Prints nothing for numbers and flags: their constant comes from longestWrite(), and adding it
  // here too would count them twice.
  void emitBound(Printer& p) const override {
    if (longestWrite() > 0) return;
    p.Print("  if (has$Name$_) bound += $bound$;\n", "Name", vars_.at("Name"), "bound",
            delimitedBound(field_, field_->name() + "_.size()"));
  }
  void emitParseCases(Printer& p, const Vars& flow) const override {
    emitValueCase(p, false, flow);
  }
  // The flags are compared first, so two absent fields are equal and a field set to its default
  // differs from an absent one.
  void emitEquality(Printer& p) const override {
    p.Print(vars_,
            "  if (has$Name$_ != that.has$Name$_ || (has$Name$_ && !($name$_ == that.$name$_))) "
            "return false;\n");
  }
  // An absent field leaves the hash untouched, which fits the equality above: messages that
  // compare equal take the same steps here.
  void emitHash(Printer& p) const override {
    p.Print(vars_, "  if (has$Name$_) h = h * 31 + $hash_singular$;\n");
  }
  void emitDescription(Printer& p) const override {
    p.Print(vars_, "  if (has$Name$_) out += indent + \"$name$: \" + $printed$ + \"\\n\";\n");
  }
  // A value present in `other` replaces this one even when it equals the default, because presence
  // decides and not the value. Going through the setter also sets the flag.
  void emitMerge(Printer& p) const override {
    p.Print(vars_, "  if (other.has$Name$_) set$Name$(other.$name$_);\n");
  }
};

// optional/required message fields.
class SingularMessageEmitter : public SingularEmitter {
 public:
  using SingularEmitter::SingularEmitter;

  std::vector<std::string> builderMemberNames() const override {
    const std::string& n = vars_.at("Name");
    return {field_->name(), "has" + n, "set" + n, "set" + n + "Builder", "merge" + n, "clear" + n};
  }

  void declareAccessors(Printer& p) const override {
    p.Print(vars_, R"(  bool has$Name$() const { return has$Name$_; }
  const std::shared_ptr<const $type$>& $name$() const;
)");
  }
  // The pointer is null while the field is absent. The printed code that dereferences it tests the
  // flag or the pointer first.
  void declareStorage(Printer& p) const override {
    p.Print(vars_, "  std::shared_ptr<const $type$> $name$_;\n");
  }
  void declarePresence(Printer& p) const override {
    p.Print(vars_, "  bool has$Name$_ = false;\n");
  }
  void declareBuilderOperations(Printer& p) const override {
    p.Print(vars_, R"(  bool has$Name$() const { return view_().has$Name$(); }
  const std::shared_ptr<const $type$>& $name$() const { return view_().$name$(); }
  $builder$& set$Name$(std::shared_ptr<const $type$> value);
  $builder$& set$Name$Builder($type$_Builder& builder);
  $builder$& merge$Name$(const std::shared_ptr<const $type$>& value);
  $builder$& clear$Name$();
)");
  }
  // Lets readers follow the reference without a null test, as an absent field answers the default
  // instance. The call to `defaultInstance()` needs the nested class to be complete where this is
  // printed.
  void defineAccessors(Printer& p) const override {
    p.Print(vars_, R"(
const std::shared_ptr<const $type$>& $class$::$name$() const {
  return $name$_ ? $name$_ : $type$::defaultInstance();
}
)");
  }
  // The setter refuses null because size, write, equality and hash dereference the pointer
  // whenever the flag is set. Merge cannot change the stored message, which is const and may be
  // shared, so it builds a new one from it. With nothing stored, or just the default instance, it
  // shares the given pointer and copies nothing.
  void defineBuilderOperations(Printer& p) const override {
    p.Print(vars_, R"(
$builder$& $builder$::set$Name$(std::shared_ptr<const $type$> value) {
  if (!value) throw ovpb::ProtocolBufferException::illegalArgument("$class$.$name$ must not be null");
  $class$& message = current_();
  message.$name$_ = std::move(value);
  message.has$Name$_ = true;
  return *this;
}

$builder$& $builder$::set$Name$Builder($type$_Builder& builder) {
  return set$Name$(builder.build());
}

$builder$& $builder$::merge$Name$(const std::shared_ptr<const $type$>& value) {
  $class$& message = current_();
  if (message.has$Name$_ && message.$name$_ != $type$::defaultInstance()) {
    message.$name$_ = $type$::builderWithPrototype(*message.$name$_).mergeFrom(*value).buildPartial();
  } else {
    message.$name$_ = value;
  }
  message.has$Name$_ = true;
  return *this;
}

$builder$& $builder$::clear$Name$() {
  $class$& message = current_();
  message.$name$_.reset();
  message.has$Name$_ = false;
  return *this;
}
)");
  }

  // Prints no check when the nested type can never be incomplete. Otherwise the flag is tested
  // before the pointer is followed.
  void emitInitializedCheck(Printer& p) const override {
    if (alwaysInitialized(field_->message_type())) return;
    p.Print(vars_, "  if (has$Name$_ && !$name$_->isInitialized()) return false;\n");
  }
  void emitSize(Printer& p) const override {
    p.Print(vars_,
            "    if (has$Name$_) size += ovpb::wire::tagSize($number$) + "
            "ovpb::wire::lengthDelimitedSize($name$_->serializedSize());\n");
  }
  // The choice is made from the type while generating, with the same limit that bounds nested
  // messages elsewhere, so the length of a bounded message fits in two bytes.
  void emitWrite(Printer& p) const override {
    // A message of a class with a longest encoding is written without its size computed first:
    // its length follows it into place.
    p.Print(vars_, longestEncodingOf(field_->message_type(), kLongestNestedEncoding)
                       ? "  if (has$Name$_) out.writeBoundedMessage($number$, *$name$_);\n"
                       : "  if (has$Name$_) out.writeMessage($number$, *$name$_);\n");
  }
  void emitBound(Printer& p) const override {
    p.Print("  if (has$Name$_) bound += $bound$;\n", "Name", vars_.at("Name"), "bound",
            delimitedBound(field_, field_->name() + "_->encodingBound()"));
  }
  // Passes the question down to the nested message, so the check walks the whole tree. The other
  // kinds of field keep the base's empty version and print nothing.
  void emitFitsLongestCheck(Printer& p) const override {
    // A message field holds a message exactly while it is present: one test less per field.
    p.Print(vars_, "  if ($name$_ && !$name$_->fitsItsLongest()) return false;\n");
  }
  // A single message field may occur several times in the input, and the format asks for the
  // pieces to be merged. The second occurrence is therefore read into a builder filled from the
  // first, then stored as a new message; a plain store would lose the earlier fields. The first
  // occurrence takes the shorter path and sets the flag.
  void emitParseCases(Printer& p, const Vars& flow) const override {
    p.Print(withFlow(flow), R"(      case $element_tag$: {
$label$        if (message.has$Name$_) {
          $type$_Builder nested;
          nested.mergeFrom(*message.$name$_);
          input.shared()->readMessage(nested, registry);
          message.$name$_ = nested.buildPartial();
        } else {
          message.$name$_ = $read_nested$;
          message.has$Name$_ = true;
        }
        $next$
      }
)");
  }
  // Compares contents through isEqual, not pointers, so separately built messages can be equal.
  // Testing the flags first keeps null pointers from being followed.
  void emitEquality(Printer& p) const override {
    p.Print(vars_,
            "  if (has$Name$_ != that.has$Name$_ || (has$Name$_ && "
            "!$name$_->isEqual(*that.$name$_))) return false;\n");
  }
  void emitHash(Printer& p) const override {
    p.Print(vars_, "  if (has$Name$_) h = h * 31 + $name$_->hash();\n");
  }
  // A secret message is replaced as a whole by one line, so not even its field names show. Both
  // openings end inside an open block, which the common tail below fills and closes. `redact` is
  // handed on, so secret fields within a message that is not secret itself are hidden as well.
  void emitDescription(Printer& p) const override {
    if (vars_.at("secret") == "true") {
      p.Print(vars_, R"(  if (has$Name$_ && redact) {
    out += indent + "$name$: " + ovpb::kRedacted + "\n";
  } else if (has$Name$_) {
)");
    } else {
      p.Print(vars_, "  if (has$Name$_) {\n");
    }
    p.Print(vars_, R"(    out += indent + "$name$ {\n";
    $name$_->writeDescription(out, indent + "  ", redact);
    out += indent + "}\n";
  }
)");
  }
  void emitMerge(Printer& p) const override {
    p.Print(vars_, "  if (other.has$Name$_) merge$Name$(other.$name$_);\n");
  }
};

// Lists: shared storage and operations of every repeated field.
class ListEmitter : public FieldEmitter {
 public:
  using FieldEmitter::FieldEmitter;

  std::vector<std::string> messageMemberNames() const override {
    const std::string& n = field_->name();
    return {n, n + "Array", n + "AtIndex"};
  }
  std::vector<std::string> builderMemberNames() const override {
    const std::string& n = vars_.at("Name");
    return {field_->name(),      field_->name() + "AtIndex", "add" + n,
            "set" + n + "Array", "set" + n + "Values",       "clear" + n};
  }

  // The indexed getter uses `at`, so an index past the end throws std::out_of_range; on an absent
  // list every index does.
  void declareAccessors(Printer& p) const override {
    p.Print(vars_, R"(  const std::vector<$cpptype$>& $name$() const;
  const std::vector<$cpptype$>& $name$Array() const { return $name$(); }
  $getter_type$ $name$AtIndex(size_t index) const { return $name$().at(index); }
)");
  }
  // The optional keeps "absent" apart from "present but empty", which the strict form of
  // emitListEquality needs. It also replaces the presence flag, so lists declare none.
  void declareStorage(Printer& p) const override {
    p.Print(vars_, "  std::optional<std::vector<$cpptype$>> $name$_;\n");
  }
  void declareBuilderOperations(Printer& p) const override {
    p.Print(vars_, R"(  const std::vector<$cpptype$>& $name$() const { return view_().$name$(); }
  $getter_type$ $name$AtIndex(size_t index) const { return view_().$name$AtIndex(index); }
  $builder$& add$Name$($cpptype$ value);
  $builder$& set$Name$Array(const std::vector<$cpptype$>& list);
  $builder$& set$Name$Values(const $cpptype$* values, size_t count);
  $builder$& clear$Name$();
)");
  }
  // The getter returns a reference, so an absent list needs an object that outlives the call; the
  // static empty vector serves every such message.
  void defineAccessors(Printer& p) const override {
    p.Print(vars_, R"(
const std::vector<$cpptype$>& $class$::$name$() const {
  static const std::vector<$cpptype$> empty;
  return $name$_ ? *$name$_ : empty;
}
)");
  }
  void defineBuilderOperations(Printer& p) const override {
    // Only the opening of the add operation differs: message lists reject a null element, as the
    // printed loops dereference elements without a test. The template below completes whichever
    // opening was printed.
    if (kind_.isMessage) {
      p.Print(vars_, R"(
$builder$& $builder$::add$Name$($cpptype$ value) {
  if (!value) throw ovpb::ProtocolBufferException::illegalArgument("$class$.$name$ must not hold null");
)");
    } else {
      p.Print(vars_, R"(
$builder$& $builder$::add$Name$($cpptype$ value) {
)");
    }
    // Adding creates the list on first use. Setting an empty list leaves it present and empty,
    // whereas clearing makes it absent again.
    p.Print(vars_, R"(  auto& list = current_().$name$_;
  if (!list) list.emplace();
  list->push_back($move_value$);
  return *this;
}

$builder$& $builder$::set$Name$Array(const std::vector<$cpptype$>& list) {
  current_().$name$_ = list;
  return *this;
}

$builder$& $builder$::set$Name$Values(const $cpptype$* values, size_t count) {
  current_().$name$_.emplace(values, values + count);
  return *this;
}

$builder$& $builder$::clear$Name$() {
  current_().$name$_.reset();
  return *this;
}
)");
  }

  void emitEquality(Printer& p) const override { emitListEquality(p); }
  // Merging appends and does not replace. An empty list in `other` is passed over, so it cannot
  // turn an absent list here into a present one.
  void emitMerge(Printer& p) const override {
    p.Print(vars_, R"(  if (other.$name$_ && !other.$name$_->empty()) {
    auto& list = current_().$name$_;
    if (!list) list.emplace();
    list->insert(list->end(), other.$name$_->begin(), other.$name$_->end());
  }
)");
  }
};

// Lists of values written one element per tag.
class ValueListEmitter : public ListEmitter {
 public:
  using ListEmitter::ListEmitter;

  // Each element carries its own tag, so the tag size is multiplied by the count. The int32 values
  // 1 and 300 in field 1 take 1 + 2 bytes of data and two tags of one byte, 5 in all.
  void emitSize(Printer& p) const override {
    // Size and write read the list's storage, not its accessor: the accessor's shared empty list
    // cost a call and a guard check for every list of every message written.
    p.Print(vars_, R"(    if ($name$_) {
      size_t dataSize = 0;
      for (const auto& element : *$name$_) dataSize += ovpb::wire::$size$SizeNoTag(element);
      size += dataSize + $name$_->size() * ovpb::wire::tagSize($number$);
    }
)");
  }
  void emitWrite(Printer& p) const override {
    p.Print(vars_,
            "  if ($name$_) {\n"
            "    for (const auto& element : *$name$_) out.write$runtime$($number$, element);\n"
            "  }\n");
  }
  // Bounded elements need no loop: three int32 values in field 1 add 3 * 11 = 33. Texts and bytes
  // differ in length, so their sizes are added one by one.
  void emitBound(Printer& p) const override {
    Vars vars = vars_;
    if (const auto value = longestValueBytes(field_->type())) {
      vars["each"] = std::to_string(tagBytes(field_) + *value);
      p.Print(vars, "  if ($name$_) bound += $name$_->size() * $each$;\n");
      return;
    }
    vars["each"] = delimitedBound(field_, "element.size()");
    printListBound(p, vars);
  }
  void emitParseCases(Printer& p, const Vars& flow) const override { emitValueCase(p, true, flow); }
  bool repeatsItsTag() const override { return true; }
  // Goes through the accessor, so an absent and an empty list hash alike. That suits both forms of
  // equality, since unequal messages may share a hash.
  void emitHash(Printer& p) const override {
    p.Print(vars_, "  for (const auto& element : $name$()) h = h * 31 + $hash_element$;\n");
  }
  void emitDescription(Printer& p) const override {
    p.Print(vars_,
            "  for (const auto& element : $name$()) out += indent + \"$name$: \" + "
            "$printed_element$ + \"\\n\";\n");
  }
};

// Lists of values written as one length-delimited run.
class PackedListEmitter : public ValueListEmitter {
 public:
  using ValueListEmitter::ValueListEmitter;

  // Tag and length are counted once for the run: the int32 values 1 and 300 in field 1 take 1 + 1
  // + 3 = 5 bytes. An empty list must count nothing, because emitWrite leaves it out; so a present
  // but empty list does not survive a round trip.
  void emitSize(Printer& p) const override {
    p.Print(vars_, R"(    if ($name$_) {
      size_t dataSize = 0;
      for (const auto& element : *$name$_) dataSize += ovpb::wire::$size$SizeNoTag(element);
      if (!$name$_->empty()) {
        size += ovpb::wire::tagSize($number$) + ovpb::wire::varint32Size(static_cast<uint32_t>(dataSize));
      }
      size += dataSize;
    }
)");
  }
  void emitWrite(Printer& p) const override {
    // The run's length follows it into place, so the write needs no size computed first.
    p.Print(vars_, R"(  if ($name$_ && !$name$_->empty()) {
    uint8_t* const run = out.startDelimited($packed_tag$);
    for (const auto& element : *$name$_) out.write$runtime$NoTag(element);
    out.finishDelimited(run);
  }
)");
  }
  // Elements have no tag of their own, so only the value's bytes are multiplied. A float list in
  // field 4 adds 6 plus 4 per element. An empty list still adds the 6, which is harmless in an
  // upper bound.
  void emitBound(Printer& p) const override {
    Vars vars = vars_;
    vars["start"] = std::to_string(tagBytes(field_) + 5);
    vars["each"] = std::to_string(*longestValueBytes(field_->type()));
    p.Print(vars, "  if ($name$_) bound += $start$ + $name$_->size() * $each$;\n");
  }
  uint32_t parseTag() const override { return packedTag(field_); }
  // Undoes the inherited answer: one tag covers the whole run, so another element does not bring
  // another tag.
  bool repeatsItsTag() const override { return false; }
  // The printed case narrows the input to the run, appends until no bytes are left, then restores
  // the former limit. The limit must be pushed before the reserve, because the element count is
  // taken up to it. A field may arrive in several runs, so the list is extended and not replaced.
  void emitParseCases(Printer& p, const Vars& flow) const override {
    Vars vars = withFlow(flow);
    // Room for the whole run at once: a float takes four bytes, and a varint ends at each byte
    // below 0x80.
    vars["run_count"] =
        kind_.runtimeName == "Float" ? "input.bytesUntilLimit() / 4" : "input.varintsUntilLimit()";
    p.Print(vars, R"(      case $packed_tag$: {
$label$        const size_t oldLimit = input.pushLimit(input.readLength());
        auto& list = message.$name$_;
        if (!list) list.emplace();
        list->reserve(list->size() + $run_count$);
        while (input.bytesUntilLimit() > 0) {
)");
    // The checked store declares `value` anew in each turn of the printed loop, whose braces
    // contain it. An unknown number is dropped from the list and kept as a separate varint field.
    if (kind_.isEnum) {
      emitEnumCheckedStore(p, "list->push_back(value)");
    } else {
      p.Print(vars_, "          list->push_back(input.read$runtime$());\n");
    }
    p.Print(vars, R"(        }
        input.popLimit(oldLimit);
        $next$
      }
)");
  }
};

// Lists of messages, one element per tag.
class MessageListEmitter : public ListEmitter {
 public:
  using ListEmitter::ListEmitter;

  void emitInitializedCheck(Printer& p) const override {
    if (alwaysInitialized(field_->message_type())) return;
    p.Print(vars_, R"(  if ($name$_) {
    for (const auto& element : *$name$_) {
      if (!element->isInitialized()) return false;
    }
  }
)");
  }
  void emitSize(Printer& p) const override {
    p.Print(vars_, R"(    if ($name$_) {
      for (const auto& element : *$name$_) {
        size += ovpb::wire::tagSize($number$) + ovpb::wire::lengthDelimitedSize(element->serializedSize());
      }
    }
)");
  }
  // One choice holds for all elements, as it depends on their type and not on their contents.
  void emitWrite(Printer& p) const override {
    Vars vars = vars_;
    vars["write"] = longestEncodingOf(field_->message_type(), kLongestNestedEncoding)
                        ? "writeBoundedMessage"
                        : "writeMessage";
    p.Print(vars,
            "  if ($name$_) {\n"
            "    for (const auto& element : *$name$_) out.$write$($number$, *element);\n"
            "  }\n");
  }
  void emitBound(Printer& p) const override {
    Vars vars = vars_;
    vars["each"] = delimitedBound(field_, "element->encodingBound()");
    printListBound(p, vars);
  }
  // Unlike a single message field, a repeated one never merges: each occurrence becomes a new
  // element.
  void emitParseCases(Printer& p, const Vars& flow) const override {
    p.Print(withFlow(flow), R"(      case $element_tag$:
$label$        appendTo(message.$name$_, $read_nested$);
        $next$
)");
  }
  bool repeatsItsTag() const override { return true; }
  void emitHash(Printer& p) const override {
    p.Print(vars_, "  for (const auto& element : $name$()) h = h * 31 + element->hash();\n");
  }
  // A secret list prints one redacted line per element, so the number of elements stays visible.
  // The printed `continue` skips the common tail, which writes the contents.
  void emitDescription(Printer& p) const override {
    if (vars_.at("secret") == "true") {
      p.Print(vars_, R"(  for (const auto& element : $name$()) {
    if (redact) {
      out += indent + "$name$: " + ovpb::kRedacted + "\n";
      continue;
    }
)");
    } else {
      p.Print(vars_, "  for (const auto& element : $name$()) {\n");
    }
    p.Print(vars_, R"(    out += indent + "$name$ {\n";
    element->writeDescription(out, indent + "  ", redact);
    out += indent + "}\n";
  }
)");
  }
};

}  // namespace

// Starts with no open types; the walk adds each type as it enters it.
std::optional<size_t> longestEncodingOf(const pb::Descriptor* type, size_t limit) {
  return longestEncodingWithout(type, limit, {});
}

// Returns null with `error` filled in for a refused field, so the caller must test the result and
// must pass a valid `error`. The message test comes first in both halves, which leaves the value
// emitters free of message kinds.
std::unique_ptr<FieldEmitter> makeFieldEmitter(const pb::FieldDescriptor* field,
                                               bool absentListEqualsEmpty, std::string* error) {
  FieldKind kind;
  if (!fieldKindOf(field, &kind, error)) return nullptr;
  if (!field->is_repeated()) {
    if (kind.isMessage) {
      return std::make_unique<SingularMessageEmitter>(field, kind, absentListEqualsEmpty);
    }
    return std::make_unique<SingularValueEmitter>(field, kind, absentListEqualsEmpty);
  }
  if (kind.isMessage) {
    return std::make_unique<MessageListEmitter>(field, kind, absentListEqualsEmpty);
  }
  if (field->is_packed()) {
    // Elements of a packed run carry neither tag nor length, so texts and bytes could not be told
    // apart. Refusing them here also keeps PackedListEmitter::emitBound from asking for a bound
    // they do not have.
    if (kind.runtimeName == "String" || kind.runtimeName == "Bytes") {
      *error = field->full_name() + ": only numeric lists can be packed";
      return nullptr;
    }
    return std::make_unique<PackedListEmitter>(field, kind, absentListEqualsEmpty);
  }
  return std::make_unique<ValueListEmitter>(field, kind, absentListEqualsEmpty);
}

}  // namespace ovgen
