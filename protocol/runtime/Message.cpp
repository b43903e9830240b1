/*
 * Supplies the printing, encoding and merging that messages and builders share, on top of the
 * virtual methods of each class. Stream input and output pass through one whole buffer, so they
 * reuse the in-memory paths.
 */
#include "protocol/runtime/Message.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "protocol/runtime/CodedInputStream.h"
#include "protocol/runtime/CodedOutputStream.h"

namespace ovpb {

std::string Message::description() const {
  std::string out;
  writeDescription(out, "", false);
  return out;
}

std::string Message::redactedDescription() const {
  std::string out;
  writeDescription(out, "", true);
  return out;
}

Encoding Message::data() const {
  // The buffer is sized before writing, so serializedSize() and writeToCodedOutputStream must
  // agree to the byte.
  Encoding bytes(serializedSize());
  CodedOutputStream output(bytes.writableData(), bytes.size());
  writeToCodedOutputStream(output);
  return bytes;
}

void Message::writeToOutputStream(std::ostream& out) const {
  const Encoding bytes = data();
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Builder& Builder::mergeFromData(std::span<const uint8_t> data, const ExtensionRegistry& registry) {
  CodedInputStream input(data);
  MessageArena::Scope arena(data.size());
  mergeFromCodedInputStream(input, registry);
  // Parsing also stops at an end-group tag; requiring a last tag of 0 accepts only a stop at the
  // end of the data.
  input.checkLastTagWas(0);
  return *this;
}

Builder& Builder::mergeFromInputStream(std::istream& in, const ExtensionRegistry& registry) {
  const Bytes bytes = readAll(in);
  return mergeFromData(bytes, registry);
}

bool Builder::parseUnknownField(CodedInputStream& input, UnknownFieldSet_Builder& unknownFields,
                                const ExtensionRegistry&, uint32_t tag) {
  return unknownFields.mergeFieldFrom(tag, input);
}

void Builder::mergeUnknownFields(Message& message, const UnknownFieldSet& fields) {
  if (fields.isEmpty()) return;
  // The held set is const, so a new one is built from the old fields plus the added ones and
  // replaces it.
  setUnknownFields(message,
                   UnknownFieldSet_Builder(message.unknownFields()).mergeFrom(fields).build());
}

Bytes readAll(std::istream& in) {
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ovpb
