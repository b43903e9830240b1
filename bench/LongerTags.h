// Another encoding of the same message, for the serialisation benchmarks: a message parsed from it
// writes the original encoding, while the bytes it was read from differ from those, so a
// serialiser that hands back its input cannot pass for one that wrote the message.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <google/protobuf/descriptor.h>

// `encoding`, a message of `type`, with every tag at every depth written one byte longer than it
// needs (a varint padded with one continuation byte), which both parsers read as the same tag.
// Throws std::invalid_argument for an encoding it cannot walk.
std::vector<uint8_t> withLongerTags(const google::protobuf::Descriptor& type,
                                    std::span<const uint8_t> encoding);
