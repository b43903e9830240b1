#pragma once

#include <string>

#include <google/protobuf/descriptor.h>

namespace ovgen {

namespace pb = google::protobuf;

// C++ class of a message: the schema name with nested names joined by "_".
std::string className(const pb::Descriptor* message);
// The enum check, named after the enum's simple name.
std::string enumCheckName(const pb::EnumDescriptor* enumType);
// "clientCertResponseUrl" -> "ClientCertResponseUrl", for has/set/clear/add/merge names.
std::string capitalized(const std::string& name);
// The folder of a schema file under protocol/ and the root class it belongs to.
std::string rootFolder(const pb::FileDescriptor* file);
std::string rootClassName(const std::string& folder);
// Include path of the generated header of a schema file: "protocol/constants/constants.ov.h".
std::string headerPath(const pb::FileDescriptor* file);
std::string sourcePath(const pb::FileDescriptor* file);
// A C++ string literal holding `text` exactly.
std::string stringLiteral(const std::string& text);
bool isCppKeyword(const std::string& name);

}  // namespace ovgen
