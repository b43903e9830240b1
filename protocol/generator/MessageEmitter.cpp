/*
 * Prints the C++ text of one message class and its builder from a schema descriptor. A factory
 * refuses unsupported schemas, sorts the fields by number and lets the constructor work out the
 * template variables; after that, printing changes no state. The header gets the forward
 * declarations, then the class bodies, then the inline definitions, and the source gets the rest.
 * Text particular to a field comes from its own emitter, while this code supplies the surrounding
 * functions. Several members are printed only under a condition, which is tested once where they
 * are declared and again where they are defined, so the two tests must stay alike.
 */
#include "protocol/generator/MessageEmitter.h"

#include <algorithm>
#include <set>

#include "protocol/generator/Names.h"

namespace ovgen {

namespace {

// The longest encoding written with no size computed first (ovpb::kLongestBoundedEncoding, which
// checks that the bounds written against it fit).
constexpr size_t kLongestBoundedEncoding = 1024;
// Classes whose messages may be written nested with no size computed first.
constexpr size_t kLongestNestedEncoding = (1 << 14) - 1;

// Members every message class or builder has; a field must not take one of these names.
const std::set<std::string>& reservedMessageMembers() {
  // checkNames refuses a field whose accessor would take one of these names. A member newly
  // printed by declareMessage needs its name added here to be refused as well; otherwise a clash
  // shows up only when the generated header is compiled.
  static const std::set<std::string> names = {"Builder",
                                              "messageClassInfo",
                                              "defaultInstance",
                                              "builder",
                                              "builderWithPrototype",
                                              "parseFromData",
                                              "parseFromInputStream",
                                              "parseFromCodedInputStream",
                                              "toBuilder",
                                              "messageClass",
                                              "isInitialized",
                                              "serializedSize",
                                              "writeToCodedOutputStream",
                                              "writeInto",
                                              "fitsItsLongest",
                                              "encodingBound",
                                              "isEqual",
                                              "hash",
                                              "writeDescription",
                                              "writeDescriptionTo",
                                              "writeRedactedDescriptionTo",
                                              "description",
                                              "redactedDescription",
                                              "data",
                                              "writeToOutputStream",
                                              "unknownFields",
                                              "hasExtension",
                                              "getExtension",
                                              "getExtensionValue",
                                              "getExtensionValues",
                                              "extensions",
                                              "memoizedSerializedSize",
                                              "checkedAtBuild"};
  return names;
}

// Kept apart from the message's names because the two classes are separate scopes: hash is refused
// only as a message member and clear only as a builder member, while messageClass is refused in
// both.
const std::set<std::string>& reservedBuilderMembers() {
  static const std::set<std::string> names = {"clear",
                                              "clone",
                                              "build",
                                              "buildPartial",
                                              "mergeFrom",
                                              "mergeFromCodedInputStream",
                                              "mergeFromData",
                                              "mergeFromInputStream",
                                              "internalGetResult",
                                              "buildMessage",
                                              "buildPartialMessage",
                                              "parseUnknownField",
                                              "parseFieldsInto",
                                              "readFieldsInline",
                                              "readWholeFields",
                                              "kAlwaysComplete",
                                              "kHoldsMessageFields",
                                              "kMakesFewMessages",
                                              "kOwnsOnlyUnknownFields",
                                              "readExtension",
                                              "messageClass",
                                              "defaultInstance",
                                              "setExtension",
                                              "addExtension",
                                              "clearExtension",
                                              "hasExtension",
                                              "getExtension",
                                              "setUnknownFields",
                                              "unknownFieldsOf",
                                              "mergeUnknownFields",
                                              "mutableExtendableResult",
                                              "extendableResult",
                                              "setExtensionValue",
                                              "addExtensionValue",
                                              "clearExtensionValue",
                                              "markCheckedAtBuild",
                                              "mergeExtensionFields",
                                              "appendTo"};
  return names;
}

}  // namespace

// Answers null for a schema the generator refuses, and FileEmitter::create then gives up the whole
// file. The fields and extensions are checked before the emitter is made, the names after it,
// since checkNames asks the finished field emitters what they will print.
std::unique_ptr<MessageEmitter> MessageEmitter::create(const pb::Descriptor* message,
                                                       const FileRules& rules, std::string* error) {
  std::vector<const pb::FieldDescriptor*> ordered;
  for (int i = 0; i < message->field_count(); ++i) ordered.push_back(message->field(i));
  // A schema may declare fields as 3, 1, 2; from here on they stand as 1, 2, 3. Later loops over
  // fields_ rely on it: fields are written in number order, and emitFieldLoop takes the following
  // field's tag as the likely next one. Numbers are unique within a message, so an unstable sort
  // gives one result.
  std::sort(ordered.begin(), ordered.end(),
            [](auto* a, auto* b) { return a->number() < b->number(); });
  std::vector<std::unique_ptr<FieldEmitter>> fields;
  for (const auto* field : ordered) {
    // The real_ form leaves aside the synthetic oneofs that protobuf wraps around proto3 optional
    // fields; only a oneof written in the schema is refused.
    if (field->real_containing_oneof() != nullptr) {
      *error = field->full_name() + ": oneof fields are not supported";
      return nullptr;
    }
    auto emitter = makeFieldEmitter(field, rules.absentListEqualsEmpty, error);
    if (!emitter) return nullptr;
    fields.push_back(std::move(emitter));
  }
  // These are the extensions declared in this message's scope, not those that extend it.
  // declareMessage prints each as an accessor typed by one payload class, taken from
  // message_type(), so a scalar extension has no class to name and a repeated one does not fit the
  // single payload.
  for (int i = 0; i < message->extension_count(); ++i) {
    const auto* extension = message->extension(i);
    if (extension->type() != pb::FieldDescriptor::TYPE_MESSAGE || extension->is_repeated()) {
      *error = extension->full_name() + ": only optional message extensions are supported";
      return nullptr;
    }
  }
  std::unique_ptr<MessageEmitter> emitter(
      new MessageEmitter(message, std::move(fields), rules.builderSpentAfterBuild));
  if (!emitter->checkNames(error)) return nullptr;
  return emitter;
}

// Fixes the text variables that the templates share, so that the printing methods can be const.
// The body reads fields_ because the parameter fields has been moved from by then. Truth values
// are stored as the words true and false, which are printed as template arguments and constexpr
// initializers.
MessageEmitter::MessageEmitter(const pb::Descriptor* message,
                               std::vector<std::unique_ptr<FieldEmitter>> fields,
                               bool builderSpentAfterBuild)
    : message_(message),
      fields_(std::move(fields)),
      extendable_(message->extension_range_count() > 0),
      builderSpentAfterBuild_(builderSpentAfterBuild) {
  vars_["class"] = className(message);
  vars_["builder"] = className(message) + "_Builder";
  vars_["full_name"] = message->full_name();
  vars_["base"] = extendable_ ? "ovpb::ExtendableMessage" : "ovpb::Message";
  vars_["builder_base"] = extendable_ ? "ovpb::ExtendableBuilder" : "ovpb::Builder";
  // Extension payloads are messages too, so an extendable class counts even with no message field.
  // With an extension range and a single int32 field, makes_messages is true here, while
  // holds_message_fields below is false because it looks at declared fields alone.
  const bool holdsMessages =
      extendable_ || std::any_of(fields_.begin(), fields_.end(), [](const auto& f) {
        return f->field()->message_type() != nullptr;
      });
  vars_["makes_messages"] = holdsMessages ? "true" : "false";
  // A class of numbers and flags only reads a whole message inline (MessageReader::parseWhole).
  readsWholeInline_ = !holdsMessages && longestEncodingOf(message, kLongestBoundedEncoding);
  vars_["holds_message_fields"] =
      std::any_of(fields_.begin(), fields_.end(),
                  [](const auto& f) { return f->field()->message_type() != nullptr; })
          ? "true"
          : "false";
  // Declared inline where it is defined inline, in the header, so that it is not the class's key
  // function: the table of virtual functions then has one home, the class's own file, and a
  // precompiled header does not put a copy of it, with calls into every member of the class, in
  // every unit that reads the header.
  vars_["initialized_declaration"] = holdsOnlyValues()
                                         ? "inline bool isInitialized() const override;"
                                         : "bool isInitialized() const override;";
  // The answers differ in how far they look. alwaysInitialized and makesFewMessages follow message
  // fields into the classes they hold, while holdsOnlySingleNumbers looks at this class's own
  // fields and extension ranges. One required field deep in a nested class therefore makes
  // always_complete false for each of its holders.
  vars_["always_complete"] = alwaysInitialized(message) ? "true" : "false";
  vars_["makes_few_messages"] = makesFewMessages(message) ? "true" : "false";
  vars_["owns_only_unknown_fields"] = holdsOnlySingleNumbers(message) ? "true" : "false";
  // Empty unless set below, because declareBuilder's template names this variable for every class.
  // The value carries its own final newline, so a class without the function gets no blank line in
  // its place.
  vars_["read_fields_inline"] = "";
  // The class name is joined in here rather than written as a variable, since a substituted value
  // is printed as it stands and not expanded a second time. defineInline prints the body under
  // this same condition.
  if (readInlineByHolders(message)) {
    vars_["read_fields_inline"] =
        "  // The same through a holder's own copy of the stream, inline: a holder reads a nested\n"
        "  // message of the class in its own loop, with no call and no stream lent.\n"
        "  [[gnu::always_inline]] static inline void readFieldsInline(\n"
        "      " +
        vars_["class"] +
        "& message, ovpb::LocalInput& input,\n"
        "      const ovpb::ExtensionRegistry& registry);\n";
  }
}

// Collects the names each field will print for the message and for the builder in two sets, and
// stops at the first clash. Without it a clash would only surface as an error in compiling the
// generated code, far from the schema that caused it.
bool MessageEmitter::checkNames(std::string* error) const {
  std::set<std::string> messageMembers;
  std::set<std::string> builderMembers;
  auto claim = [&](std::set<std::string>& taken, const std::set<std::string>& reserved,
                   const std::string& name, const std::string& owner) {
    // The insertion comes last and doubles as the duplicate test: insert reports false in second
    // when an earlier field has already taken the name. The caller chooses the set and the
    // reserved list, so the same name may serve once in the message and once in the builder.
    if (isCppKeyword(name) || reserved.contains(name) || !taken.insert(name).second) {
      *error = message_->full_name() + ": the name \"" + name + "\" generated for " + owner +
               " collides with another member or a C++ keyword";
      return false;
    }
    return true;
  };
  for (const auto& field : fields_) {
    for (const auto& name : field->messageMemberNames()) {
      if (!claim(messageMembers, reservedMessageMembers(), name, field->field()->name())) {
        return false;
      }
    }
    for (const auto& name : field->builderMemberNames()) {
      if (!claim(builderMembers, reservedBuilderMembers(), name, field->field()->name())) {
        return false;
      }
    }
  }
  // Extensions claim names in the message's set only, because their accessors are static members
  // of the message class and the builder's own are named setExtension and the like. They come
  // after the fields, so a clash between the two is reported against the extension.
  for (int i = 0; i < message_->extension_count(); ++i) {
    const auto* extension = message_->extension(i);
    if (!claim(messageMembers, reservedMessageMembers(), extension->name(),
               "extension " + extension->full_name())) {
      return false;
    }
  }
  return true;
}

// FileEmitter prints these for all the classes of a file before any class body. Classes can then
// name each other through shared pointers and return types in whatever order they stand, including
// two classes that hold each other.
void MessageEmitter::forwardDeclare(Printer& p) const {
  p.Print(vars_, "class $class$;\nclass $builder$;\n");
}

// The message must come first. The builder's body calls the message's static functions and
// dereferences a pointer to it inline, which needs the complete class, whereas the message only
// names its builder as a return type and a friend, for which the forward declaration is enough.
void MessageEmitter::declare(Printer& p) const {
  declareMessage(p);
  declareBuilder(p);
}

// The default constructor is printed as private, so messages come from the friends named beside it
// or from the class's own functions. The class is final, which lets isEqual cast the other message
// once the class information has matched.
void MessageEmitter::declareMessage(Printer& p) const {
  p.Print(vars_, R"(
class $class$ final : public $base$ {
 public:
  using Builder = $builder$;

  static const ovpb::MessageClass& messageClassInfo();
  static const std::shared_ptr<const $class$>& defaultInstance();
  static $builder$ builder();
  static $builder$ builderWithPrototype(const $class$& prototype);
  static std::shared_ptr<const $class$> parseFromData(std::span<const uint8_t> data);
  static std::shared_ptr<const $class$> parseFromData(std::span<const uint8_t> data,
                                                     const ovpb::ExtensionRegistry& registry);
  static std::shared_ptr<const $class$> parseFromInputStream(std::istream& in);
  static std::shared_ptr<const $class$> parseFromInputStream(std::istream& in,
                                                            const ovpb::ExtensionRegistry& registry);
  static std::shared_ptr<const $class$> parseFromCodedInputStream(ovpb::CodedInputStream& input);
  static std::shared_ptr<const $class$> parseFromCodedInputStream(
      ovpb::CodedInputStream& input, const ovpb::ExtensionRegistry& registry);
)");
  // For an extension, containing_type() is the class it extends, not the one whose scope declares
  // it. The printed comment therefore names the extended class, while the accessor becomes a
  // static member of this one.
  for (int i = 0; i < message_->extension_count(); ++i) {
    const auto* extension = message_->extension(i);
    p.Print(R"(  // Extension $number$ of $extended$.
  static const ovpb::Extension<$payload$>& $name$();
)",
            "number", std::to_string(extension->number()), "extended",
            className(extension->containing_type()), "payload",
            className(extension->message_type()), "name", extension->name());
  }
  if (!fields_.empty()) p.Print("\n");
  for (const auto& field : fields_) field->declareAccessors(p);
  p.Print(vars_, R"(
  $builder$ toBuilder() const;

  const ovpb::MessageClass& messageClass() const override { return messageClassInfo(); }
  $initialized_declaration$
  size_t serializedSize() const override;
  void writeToCodedOutputStream(ovpb::CodedOutputStream& output) const override;
  ovpb::Encoding data() const override;
)");
  // The definition's conditions must match these: printed inline here for a class of values only,
  // and by defineWriteEqualityHashAndDescription otherwise. data() calls the function for classes
  // within the tighter limit of 1024 bytes, which lie within this limit of 16383 too, so the call
  // finds a declaration.
  if (longestEncodingOf(message_, kLongestNestedEncoding)) {
    p.Print(
        R"(  // Whether the message, with no unknown fields nor extensions at any depth, is within its
  // class's longest encoding.
)");
    // Inline where it is one test: a message holding several such messages asks each.
    p.Print(holdsOnlyValues() ? "  bool fitsItsLongest() const { return !unknownFields_; }\n"
                              : "  bool fitsItsLongest() const;\n");
  }
  p.Print("  // At least the encoding's size, from lengths and counts, with no size pass.\n");
  // For a class of values with a bounded encoding, the bound is a number known now, and only
  // unknown fields add to it at run time. defineEncodingBound returns early under this same
  // condition; were the two to differ, the function would be defined twice or not at all.
  if (holdsOnlyValues() && longestEncodingOf(message_, kLongestNestedEncoding)) {
    p.Print(R"(  size_t encodingBound() const {
    return unknownFields_ ? $longest$ + unknownFields_->serializedSize() : $longest$;
  }
)",
            "longest", std::to_string(constantBound()));
  } else {
    p.Print("  size_t encodingBound() const;\n");
  }
  p.Print(
      vars_,
      R"(  // The encoding from `out` on; what a message holding this one calls, keeping its cursor in
  // registers.
  ovpb::OutputCursor writeInto(ovpb::OutputCursor out) const;
  bool isEqual(const ovpb::Message& other) const override;
  uint64_t hash() const override;
  void writeDescription(std::string& out, const std::string& indent, bool redact) const override;

 private:
  friend class $builder$;
  friend struct ovpb::SharedMessageAllocator<$class$>;
  friend struct ovpb::MessageReader;
  $class$() = default;
  // The required fields' check without the answer memoised at build: what a parse asks of the
  // message it has just read, which no build has checked yet.
  bool requiredFieldsSet() const;

)");
  for (const auto& field : fields_) field->declareStorage(p);
  for (const auto& field : fields_) field->declarePresence(p);
  // Stays last in the class, because the destructor it prints is preceded by a public label.
  // Storage printed after it would no longer be private.
  declareDestructor(p);
  p.Print("};\n");
}

// Prints a destructor only for a class with singular bytes fields; other classes keep the implicit
// one, and repeated bytes fields are passed over. It does not conflict with
// kOwnsOnlyUnknownFields, which allows a destructor to be skipped: holdsOnlySingleNumbers is false
// for a class with a bytes field.
void MessageEmitter::declareDestructor(Printer& p) const {
  std::vector<std::string> bytesFields;
  for (const auto& field : fields_) {
    const pb::FieldDescriptor* descriptor = field->field();
    if (descriptor->type() == pb::FieldDescriptor::TYPE_BYTES && !descriptor->is_repeated()) {
      // The name must be the one the field's declareStorage gives the member, which is the schema
      // name with an underscore after it: a field payload is kept as payload_.
      bytesFields.push_back(descriptor->name() + "_");
    }
  }
  if (bytesFields.empty()) return;
  p.Print(vars_, R"(
 public:
  // A long bytes value's block goes to the thread's spare blocks, for the next parse.
  ~$class$() override {
)");
  for (const std::string& member : bytesFields) {
    p.Print("    ovpb::keepSpareBytes($member$);\n", "member", member);
  }
  p.Print("  }\n");
}

// Prints the builder with the field operations, the conversions between typed and untyped calls,
// and the private part that the runtime reaches as a friend. The ending depends on what the file's
// option says of a builder after build(), and defineBuilder chooses its definitions by the same
// flag.
void MessageEmitter::declareBuilder(Printer& p) const {
  p.Print(vars_, R"(
class $builder$ final : public $builder_base$ {
 public:
  $builder$();

)");
  for (const auto& field : fields_) field->declareBuilderOperations(p);
  // The templates tie the value to the extension's payload class, so a wrong payload fails to
  // compile. Below them the base's calls take over, and what is added here is the return of the
  // concrete builder, so that calls can be chained.
  if (extendable_) {
    p.Print(vars_, R"(
  template <class Payload>
  $builder$& setExtension(const ovpb::Extension<Payload>& extension,
                          std::shared_ptr<const Payload> value) {
    setExtensionValue(extension, std::move(value));
    return *this;
  }
  template <class Payload>
  $builder$& addExtension(const ovpb::Extension<Payload>& extension,
                          std::shared_ptr<const Payload> value) {
    addExtensionValue(extension, std::move(value));
    return *this;
  }
  $builder$& clearExtension(const ovpb::ExtensionDescriptor& extension) {
    clearExtensionValue(extension);
    return *this;
  }
)");
  }
  // The mergeFrom functions are repeated here to return the concrete builder for chaining. A
  // function declared in a derived class hides all base overloads of its name, so the form without
  // a registry has to be printed beside the override.
  p.Print(vars_, R"(
  static const std::shared_ptr<const $class$>& defaultInstance() { return $class$::defaultInstance(); }
  $builder$& clear();
  $builder$ clone() const;
  std::shared_ptr<const $class$> build();
  std::shared_ptr<const $class$> buildPartial();
  $builder$& mergeFrom(const $class$& other);
  $builder$& mergeFromCodedInputStream(ovpb::CodedInputStream& input,
                                       const ovpb::ExtensionRegistry& registry) override;
  $builder$& mergeFromCodedInputStream(ovpb::CodedInputStream& input) {
    return mergeFromCodedInputStream(input, ovpb::ExtensionRegistry::empty());
  }
  $builder$& mergeFromData(std::span<const uint8_t> data,
                           const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) {
    ovpb::Builder::mergeFromData(data, registry);
    return *this;
  }
  $builder$& mergeFromInputStream(std::istream& in,
                                  const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) {
    ovpb::Builder::mergeFromInputStream(in, registry);
    return *this;
  }

  const ovpb::MessageClass& messageClass() const override { return $class$::messageClassInfo(); }
  const ovpb::Message& internalGetResult() const override { return view_(); }
  std::shared_ptr<const ovpb::Message> buildMessage() override { return build(); }
  std::shared_ptr<const ovpb::Message> buildPartialMessage() override { return buildPartial(); }

 private:
  friend struct ovpb::MessageReader;
  template <class>
  friend struct ovpb::SharedMessageAllocator;
  // Reads fields into `message` until the input or its limit ends, or an end-group tag.
  static void parseFieldsInto($class$& message, ovpb::CodedInputStream& input,
                              const ovpb::ExtensionRegistry& registry);
$read_fields_inline$)");
  // defineParse prints the body under the same flag. A class outside it gets neither the
  // declaration nor the definition.
  if (readsWholeInline_) {
    p.Print(vars_, R"(  // The same over a whole encoding, inline in its parse.
  [[gnu::always_inline]] static void readWholeFields($class$& message, ovpb::WholeInput& input,
                                                     const ovpb::ExtensionRegistry& registry);
)");
  }
  p.Print(vars_, R"(  // No message of the class can miss a required field: a parse skips the check.
  static constexpr bool kAlwaysComplete = $always_complete$;
  // Whether a parse meets nested messages other than extension payloads.
  static constexpr bool kHoldsMessageFields = $holds_message_fields$;
  // Whether a parse makes at most a few messages whatever its input.
  static constexpr bool kMakesFewMessages = $makes_few_messages$;
  // Whether a message owns nothing but its unknown fields: one with none goes without its
  // destructor (ovpb::SharedMessageAllocator::destroy).
  static constexpr bool kOwnsOnlyUnknownFields = $owns_only_unknown_fields$;
)");
  if (extendable_) {
    p.Print(R"(
 protected:
  ovpb::ExtendableMessage& mutableExtendableResult() override { return current_(); }
)");
  }
  // Both endings open with their own private label, because an extendable class has just switched
  // to protected. The spent form needs two more members: a flag, since an empty result_ alone
  // would not say whether to refuse changes, and the message that takes the late ones.
  if (builderSpentAfterBuild_) {
    p.Print(vars_, R"(
 private:
  // Once build() has handed the message out the builder is spent until clear(): reads see the
  // default instance, changes land in a message nobody keeps, builds answer null.
  const $class$& view_() const { return result_ ? *result_ : *$class$::defaultInstance(); }
  $class$& current_();

  std::shared_ptr<$class$> result_;
  std::shared_ptr<$class$> discarded_;
  bool spent_ = false;
};
)");
    return;
  }
  p.Print(vars_, R"(
 private:
  // After build() the builder holds no message: reads see the default instance and the next
  // change starts a fresh message.
  const $class$& view_() const { return result_ ? *result_ : *$class$::defaultInstance(); }
  $class$& current_();

  std::shared_ptr<$class$> result_;
};
)");
}

// Prints the source half of the class. For a class of values only, the initialization check is
// absent here because defineInline has put it in the header.
void MessageEmitter::define(Printer& p) const {
  p.Print(vars_, "\n// $class$\n");
  defineClassOperations(p);
  for (const auto& field : fields_) field->defineAccessors(p);
  defineInitializationAndSize(p);
  defineWriteEqualityHashAndDescription(p);
  defineBuilder(p);
  defineParse(p);
}

// The function-local static in messageClassInfo gives the class one record at one address, and
// isEqual compares that address to tell classes apart. The parse overloads feed into each other:
// an input stream is read whole and handed to parseFromData, which hands it to parseWhole. Only a
// coded input goes through a builder, and its build() throws when a required field is missing.
void MessageEmitter::defineClassOperations(Printer& p) const {
  p.Print(vars_, R"(
const ovpb::MessageClass& $class$::messageClassInfo() {
  static const ovpb::MessageClass info{
      "$full_name$", "$class$",
      [] { return std::unique_ptr<ovpb::Builder>(new $builder$()); },
      [] { return std::shared_ptr<const ovpb::Message>($class$::defaultInstance()); },
      &ovpb::MessageReader::readBuilt<$class$>,
      &ovpb::MessageReader::parseWholeMessage<$class$, $makes_messages$>};
  return info;
}

const std::shared_ptr<const $class$>& $class$::defaultInstance() {
  static const std::shared_ptr<const $class$> instance(new $class$());
  return instance;
}

$builder$ $class$::builder() { return $builder$(); }

$builder$ $class$::builderWithPrototype(const $class$& prototype) {
  $builder$ builder;
  builder.mergeFrom(prototype);
  return builder;
}

$builder$ $class$::toBuilder() const { return builderWithPrototype(*this); }

std::shared_ptr<const $class$> $class$::parseFromData(std::span<const uint8_t> data) {
  return parseFromData(data, ovpb::ExtensionRegistry::empty());
}

std::shared_ptr<const $class$> $class$::parseFromData(std::span<const uint8_t> data,
                                                   const ovpb::ExtensionRegistry& registry) {
  return ovpb::MessageReader::parseWhole<$class$, $makes_messages$>(data, registry);
}

std::shared_ptr<const $class$> $class$::parseFromInputStream(std::istream& in) {
  return parseFromInputStream(in, ovpb::ExtensionRegistry::empty());
}

std::shared_ptr<const $class$> $class$::parseFromInputStream(std::istream& in,
                                                          const ovpb::ExtensionRegistry& registry) {
  return parseFromData(ovpb::readAll(in), registry);
}

std::shared_ptr<const $class$> $class$::parseFromCodedInputStream(ovpb::CodedInputStream& input) {
  return parseFromCodedInputStream(input, ovpb::ExtensionRegistry::empty());
}

std::shared_ptr<const $class$> $class$::parseFromCodedInputStream(
    ovpb::CodedInputStream& input, const ovpb::ExtensionRegistry& registry) {
  return $builder$().mergeFromCodedInputStream(input, registry).build();
}
)");
}

void MessageEmitter::defineInline(Printer& p) const {
  // The check of a class of values only is defined in the header, after every class of its file:
  // a parse's check of its message and a holder's of its nested messages are inlined rather than
  // called, a call costing about as much as the flags it looks at. A holder's check stays a call:
  // inlined with its nested messages' checks it made the parses of large trees longer.
  if (holdsOnlyValues()) defineIsInitialized(p, "inline ");
  // The body has to be in the header because holders in other files expand it in their own loops.
  // FileEmitter calls this after all the classes of the file are declared, so the loop may use
  // complete classes. The condition is the one under which the constructor declares the function.
  if (readInlineByHolders(message_)) {
    p.Print(vars_, R"(
inline void $builder$::readFieldsInline($class$& message, ovpb::LocalInput& input,
                                        [[maybe_unused]] const ovpb::ExtensionRegistry& registry) {
)");
    emitFieldLoop(p, false);
  }
}

// Prints two functions: requiredFieldsSet, which does the looking, and isInitialized, which first
// asks whether build() has already checked the message. The prefix is "inline " when the text goes
// to a header, where several units would otherwise each define isInitialized, and must agree with
// initialized_declaration.
void MessageEmitter::defineIsInitialized(Printer& p, const char* prefix) const {
  p.Print(vars_, "\n");
  // Inline even in a holder's own file: a parse's check of its fresh message is then one test
  // of its flags, while the checks of the nested messages stay calls.
  p.Print(vars_, "inline bool $class$::requiredFieldsSet() const {\n");
  // Two passes rather than one: the message's own required fields are tested before any nested
  // message is visited, so one with a missing flag is refused without walking its tree.
  for (const auto& field : fields_) field->emitRequiredCheck(p);
  for (const auto& field : fields_) field->emitInitializedCheck(p);
  p.Print(extendable_ ? "  return extensionsAreInitialized();\n}\n" : "  return true;\n}\n");
  p.Print(prefix);
  p.Print(
      vars_,
      "bool $class$::isInitialized() const { return checkedAtBuild_ || requiredFieldsSet(); }\n");
}

// The field emitters print statements that add to the local size inside the lambda, so the sum is
// worked out only when memoizedSerializedSize asks for it. Unknown fields are added last and only
// if the message has them.
void MessageEmitter::defineInitializationAndSize(Printer& p) const {
  if (!holdsOnlyValues()) defineIsInitialized(p, "");
  p.Print(vars_, R"(
size_t $class$::serializedSize() const {
  return memoizedSerializedSize([this] {
    size_t size = 0;
)");
  for (const auto& field : fields_) field->emitSize(p);
  if (extendable_) p.Print("    size += extensionsSerializedSize();\n");
  p.Print(R"(    return unknownFields_ ? size + unknownFields_->serializedSize() : size;
  });
}
)");
}

bool MessageEmitter::holdsOnlyValues() const { return ovgen::holdsOnlyValues(message_); }

// Adds up the longest writes of the fields that have one. A field reporting 0 has no fixed longest
// write and adds nothing: with 6, 11 and 0 the sum is 17, and the third field's share has to be
// counted at run time by emitBound.
size_t MessageEmitter::constantBound() const {
  size_t bound = 0;
  for (const auto& field : fields_) bound += field->longestWrite();
  return bound;
}

void MessageEmitter::defineEncodingBound(Printer& p) const {
  if (holdsOnlyValues() && longestEncodingOf(message_, kLongestNestedEncoding)) return;
  // A copy, because this method is const and vars_ is shared by all the templates; the constant
  // belongs to this one function.
  Vars vars = vars_;
  vars["constant"] = std::to_string(constantBound());
  p.Print(vars, "\nsize_t $class$::encodingBound() const {\n  size_t bound = $constant$;\n");
  for (const auto& field : fields_) field->emitBound(p);
  // Extension payloads by their sizes, which their writes then find memoised.
  if (extendable_) p.Print("  bound += extensionsSerializedSize();\n");
  p.Print(R"(  if (unknownFields_) bound += unknownFields_->serializedSize();
  return bound;
}
)");
}

// Groups neighbouring fields that have a longest write, so that one test of the room left covers
// the whole run. With longest writes 6, 11, 0 and 6, the first two share a test for 17 bytes, the
// third is written alone, and the fourth, a run of one, is written alone too.
void MessageEmitter::emitFieldWrites(Printer& p) const {
  for (size_t first = 0; first < fields_.size();) {
    size_t end = first;
    size_t room = 0;
    while (end < fields_.size() && fields_[end]->longestWrite() > 0) {
      room += fields_[end]->longestWrite();
      ++end;
    }
    // Covers both a field with no fixed longest write, where end is still first, and a run of one,
    // for which a shared test saves nothing. Advancing by one here is what keeps the loop moving,
    // since an empty run would otherwise be met again.
    if (end - first < 2) {
      fields_[first]->emitWrite(p);
      ++first;
      continue;
    }
    // Near the end of its room, a run writes each field with its own check.
    p.Print("  if (out.hasRoomFor($room$)) {\n", "room", std::to_string(room));
    p.Indent();
    // Both branches must write the same fields in the same order, so that the bytes do not depend
    // on how much room happened to be left. Only the place of the room check differs.
    for (size_t i = first; i < end; ++i) fields_[i]->emitWriteInRoom(p);
    p.Outdent();
    p.Print("  } else {\n");
    p.Indent();
    for (size_t i = first; i < end; ++i) fields_[i]->emitWrite(p);
    p.Outdent();
    p.Print("  }\n");
    first = end;
  }
}

// The cursor is passed by value and handed back by each write, so a printed statement must assign
// its result to out or the bytes it wrote are lost to the next one. Declared fields go first, then
// extensions, then unknown fields, whatever their numbers.
void MessageEmitter::defineWriteEqualityHashAndDescription(Printer& p) const {
  p.Print(vars_, R"(
void $class$::writeToCodedOutputStream(ovpb::CodedOutputStream& output) const {
  output.continueFrom(writeInto(output));
}


ovpb::OutputCursor $class$::writeInto(ovpb::OutputCursor out) const {
)");
  emitFieldWrites(p);
  if (extendable_)
    p.Print("  out = writeExtensions(out, kExtensionRangeStart, kExtensionRangeEnd);\n");
  p.Print("  if (unknownFields_) out = ovpb::writeThroughStream(out, *unknownFields_);\n");
  p.Print("  return out;\n}\n");

  // The other half of the declaration in declareMessage: a class of values only has its one test
  // inline there. Unknown fields and extensions have no longest size, so their presence answers
  // false before the fields are asked.
  if (longestEncodingOf(message_, kLongestNestedEncoding) && !holdsOnlyValues()) {
    p.Print(vars_,
            "\nbool $class$::fitsItsLongest() const {\n  if (unknownFields_) return false;\n");
    if (extendable_) p.Print("  if (!extensions().empty()) return false;\n");
    for (const auto& field : fields_) field->emitFitsLongestCheck(p);
    p.Print("  return true;\n}\n");
  }
  // Three ways to encode. Within 1024 bytes the limit is a template argument known at compile
  // time, and a message with unknown fields or extensions falls back to encodeMessage. A class
  // with no such limit passes the bound worked out for the message at hand.
  if (const auto longest = longestEncodingOf(message_, kLongestBoundedEncoding)) {
    Vars vars = vars_;
    vars["longest"] = std::to_string(*longest);
    p.Print(vars, R"(
ovpb::Encoding $class$::data() const {
  // At most $longest$ bytes without unknown fields or extensions, at any depth: written with no
  // size computed first.
  ovpb::Encoding bytes;
  if (fitsItsLongest()) {
    ovpb::encodeWithin<$longest$>(bytes, *this);
  } else {
    ovpb::encodeMessage(bytes, *this);
  }
  return bytes;
}
)");
  } else {
    p.Print(vars_, R"(
ovpb::Encoding $class$::data() const {
  // Written with no size computed first while its bound is short.
  ovpb::Encoding bytes;
  ovpb::encodeWithinBound(bytes, *this, encodingBound());
  return bytes;
}
)");
  }
  defineEncodingBound(p);

  // The cast to the concrete class is valid only because the class information was compared just
  // before it, so that test must stay ahead of everything that reads that.
  p.Print(vars_, R"(
bool $class$::isEqual(const ovpb::Message& other) const {
  if (this == &other) return true;
  if (&other.messageClass() != &messageClassInfo()) return false;
)");
  // A class with neither fields nor extensions has nothing to read from the other message, and the
  // reference would be left as an unused variable in the generated code.
  if (!fields_.empty() || extendable_) {
    p.Print(vars_, "  const auto& that = static_cast<const $class$&>(other);\n");
  }
  for (const auto& field : fields_) field->emitEquality(p);
  if (extendable_) {
    p.Print(
        "  if (!extensionsAreEqual(that, kExtensionRangeStart, kExtensionRangeEnd)) return "
        "false;\n");
  }
  // Compares the pointers first, so two messages sharing one set are settled without a walk. The
  // accessor unknownFields() is dereferenced here without a test, unlike the member
  // unknownFields_, which is empty in a message that has none.
  p.Print(
      R"(  return unknownFields() == other.unknownFields() || unknownFields()->isEqual(*other.unknownFields());
}
)");

  // Starts from 7 and multiplies by 31 before adding each part, wrapping at 64 bits. With no
  // fields or extensions the result is 7 * 31 = 217 plus the hash of the unknown fields. It must
  // draw on nothing that isEqual ignores, or equal messages could hash differently.
  p.Print(vars_, "\nuint64_t $class$::hash() const {\n  uint64_t h = 7;\n");
  for (const auto& field : fields_) field->emitHash(p);
  if (extendable_)
    p.Print("  h = h * 31 + hashExtensions(kExtensionRangeStart, kExtensionRangeEnd);\n");
  p.Print("  return h * 31 + unknownFields()->hash();\n}\n");

  p.Print(vars_,
          "\nvoid $class$::writeDescription(std::string& out, const std::string& indent, "
          "bool redact) const {\n");
  for (const auto& field : fields_) field->emitDescription(p);
  if (extendable_) {
    p.Print(
        "  writeExtensionDescription(out, kExtensionRangeStart, kExtensionRangeEnd, indent, "
        "redact);\n");
  }
  p.Print("  if (unknownFields_) unknownFields_->writeDescriptionTo(out, indent, redact);\n}\n");
}

void MessageEmitter::defineBuilder(Printer& p) const {
  // In this form the constructor and clear() fill result_, and buildPartial() empties it in the
  // same step that sets spent_. That pairing is why current_() may dereference result_ without a
  // test once it has seen that the builder is not spent.
  if (builderSpentAfterBuild_) {
    p.Print(vars_, R"(
$builder$::$builder$() : result_(ovpb::makeMessage<$class$>()) {}

$class$& $builder$::current_() {
  if (spent_) {
    // One discarded message takes every later change, so that a reference an operation in
    // progress holds stays valid.
    if (!discarded_) discarded_ = ovpb::makeMessage<$class$>();
    return *discarded_;
  }
  return *result_;
}
)");
  } else {
    // Here an empty result_ is an ordinary state, left behind by a build, and current_() fills it
    // on the next change. Reads go through view_() instead, so looking at a builder does not make
    // a message.
    p.Print(vars_, R"(
$builder$::$builder$() : result_(ovpb::makeMessage<$class$>()) {}

$class$& $builder$::current_() {
  if (!result_) result_ = ovpb::makeMessage<$class$>();
  return *result_;
}
)");
  }
  for (const auto& field : fields_) field->defineBuilderOperations(p);
  if (builderSpentAfterBuild_) {
    // A failed check throws before spent_ is set or the message is moved out, so the caller can
    // fill in the missing field and build again. After a successful build, further builds answer
    // null until clear() supplies a fresh message.
    p.Print(vars_, R"(
$builder$& $builder$::clear() {
  result_ = ovpb::makeMessage<$class$>();
  discarded_.reset();
  spent_ = false;
  return *this;
}

$builder$ $builder$::clone() const { return $class$::builderWithPrototype(view_()); }

std::shared_ptr<const $class$> $builder$::build() {
  if (spent_) return nullptr;
  if (!result_->isInitialized()) throw ovpb::ProtocolBufferException::uninitialized();
  markCheckedAtBuild(*result_);
  return buildPartial();
}

std::shared_ptr<const $class$> $builder$::buildPartial() {
  if (spent_) return nullptr;
  spent_ = true;
  return std::move(result_);
}
)");
  } else {
    // The call to current_() in buildPartial() is there for its effect: a second build with no
    // change in between finds result_ empty and must return a new message, not null. Moving from a
    // shared pointer leaves it empty, which is the state view_() and current_() test for.
    p.Print(vars_, R"(
$builder$& $builder$::clear() {
  result_ = ovpb::makeMessage<$class$>();
  return *this;
}

$builder$ $builder$::clone() const { return $class$::builderWithPrototype(view_()); }

std::shared_ptr<const $class$> $builder$::build() {
  $class$& message = current_();
  if (!message.isInitialized()) throw ovpb::ProtocolBufferException::uninitialized();
  markCheckedAtBuild(message);
  return buildPartial();
}

std::shared_ptr<const $class$> $builder$::buildPartial() {
  current_();
  return std::move(result_);
}
)");
  }
  // Merging the default instance is cut short by its address, without comparing contents, so
  // another empty message takes the long way to the same end. clone() and toBuilder() copy through
  // this function, so a field whose emitMerge left something out would lose it there as well.
  p.Print(vars_, R"(
$builder$& $builder$::mergeFrom(const $class$& other) {
  if (&other == $class$::defaultInstance().get()) return *this;
)");
  for (const auto& field : fields_) field->emitMerge(p);
  if (extendable_) p.Print("  mergeExtensionFields(other);\n");
  p.Print(R"(  mergeUnknownFields(current_(), *other.unknownFields());
  return *this;
}
)");
}

// parseFieldsInto is static and takes the message itself, so the reader, a friend, can fill a
// message without making a builder. mergeFromCodedInputStream adds to what the builder already
// holds, and does no check of required fields; that waits for build().
void MessageEmitter::defineParse(Printer& p) const {
  p.Print(vars_, R"(
$builder$& $builder$::mergeFromCodedInputStream(ovpb::CodedInputStream& input,
                                                const ovpb::ExtensionRegistry& registry) {
  parseFieldsInto(current_(), input, registry);
  return *this;
}

void $builder$::parseFieldsInto($class$& message, ovpb::CodedInputStream& stream,
                                [[maybe_unused]] const ovpb::ExtensionRegistry& registry) {
  ovpb::LocalInput input(stream);
)");
  emitFieldLoop(p, false);
  if (readsWholeInline_) {
    // The same loop again, which a parse of a whole message takes inline: written once for both
    // inputs, parseFieldsInto's copy kept its stream in memory. Only for numbers and flags: a
    // second copy of a loop that appends to lists or makes texts had those left out of line.
    p.Print(vars_, R"(
inline void $builder$::readWholeFields($class$& message, ovpb::WholeInput& input,
                                       [[maybe_unused]] const ovpb::ExtensionRegistry& registry) {
)");
    emitFieldLoop(p, true);
  }
}

// Prints the body shared by readFieldsInline, parseFieldsInto and readWholeFields, which must
// therefore all have message, input and registry in scope under these names. A tag of 0 ends the
// loop, as no field has number 0.
void MessageEmitter::emitFieldLoop(Printer& p, bool wholeInput) const {
  p.Print(R"(  std::unique_ptr<ovpb::UnknownFieldSet_Builder> unknownFields;
  for (;;) {
    const uint32_t tag = input.readTag();
    if (tag == 0) break;
)");
  // With no declared fields the switch would hold only its default, so it is left out and each tag
  // goes straight on to the extension and unknown field handling.
  if (!fields_.empty()) {
    p.Print("    switch (tag) {\n");
    // Fields mostly arrive in number order, and a list's elements together: each case first
    // tries the tag most likely next and goes straight to its case, skipping the tag's decoding
    // and the switch.
    auto label = [](const FieldEmitter& field) {
      return "parse_" + std::to_string(field.field()->number());
    };
    auto expect = [&](const FieldEmitter& field) {
      return "if (input.expectTag(" + std::to_string(field.parseTag()) + ")) goto " + label(field) +
             ";\n        ";
    };
    for (size_t i = 0; i < fields_.size(); ++i) {
      const FieldEmitter& field = *fields_[i];
      // The label is printed only if something jumps to it: the field before, or the field itself
      // when its tag repeats. For a single field 1, a list 2 and a single field 3, case 1 has no
      // label and tries tag 2, case 2 tries 2 and then 3, and case 3 only continues.
      const bool jumpedTo = i > 0 || field.repeatsItsTag();
      std::string next;
      if (field.repeatsItsTag()) next += expect(field);
      if (i + 1 < fields_.size()) next += expect(*fields_[i + 1]);
      // When no guess fits, the loop goes back to readTag and the switch. The guesses only save
      // time: fields arriving in another order are still read correctly.
      next += "continue;";
      field.emitParseCases(
          p, {{"label", jumpedTo ? "      " + label(field) + ":\n" : ""}, {"next", next}});
    }
    // The break leaves the switch but not the loop, so a tag without a case reaches the code
    // below. The tag includes the wire type, so a known number arriving with an unexpected wire
    // type comes this way as well.
    p.Print("      default:\n        break;\n    }\n");
  }
  // Tried before the unknown fields, so that an extension which readExtension takes is not also
  // kept as unknown. If it answers false, the tag carries on to the unknown fields.
  if (extendable_) {
    p.Print("    if (readExtension(message, input.shared(), registry, tag)) continue;\n");
  }
  // A whole input lends no stream that keeps its address (WholeInput::mergeUnknownField).
  p.Print(
      wholeInput
          ? "    if (!input.mergeUnknownField(unknownFieldsOf(message, unknownFields), tag)) "
            "break;\n"
          : "    if (!unknownFieldsOf(message, unknownFields).mergeFieldFrom(tag, input.shared())) "
            "break;\n");
  // Both ways out of the loop arrive here, so unknown fields gathered so far are stored even when
  // the loop ended on a tag that could not be merged. If none were met the builder is still null
  // and the message's set is left alone, which keeps the later tests of unknownFields_ cheap.
  p.Print(R"(  }
  if (unknownFields) setUnknownFields(message, unknownFields->build());
}
)");
}

}  // namespace ovgen
