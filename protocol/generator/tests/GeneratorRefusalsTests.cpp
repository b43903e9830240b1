// The generator refuses schemas whose classes could not compile or would misbehave, so that
// the build fails with a message naming the fault instead of with a C++ error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// One rejected schema: its file name within OV_BAD_SCHEMA_DIR, and a fragment that has to appear
// in what protoc prints when it fails.
struct Refusal {
  const char* file;
  const char* messagePart;
};

std::string runPlugin(const std::string& file, int* status) {
  namespace fs = std::filesystem;
  const fs::path out = fs::temp_directory_path() / ("ovgen-" + std::to_string(::getpid()));
  // Has to come before the command, because the shell opens errors.txt in this directory and
  // protoc does not create a missing output directory.
  fs::create_directories(out / "bad");
  const fs::path errors = out / "errors.txt";
  const std::string command = std::string(OV_PROTOC) + " --plugin=protoc-gen-ov=" + OV_PLUGIN +
                              " --ov_out=" + out.string() + " -I " + OV_BAD_SCHEMA_DIR + "/.. -I " +
                              OV_PROTOCOL_DIR + " " + OV_BAD_SCHEMA_DIR + "/" + file + " 2> " +
                              errors.string();
  *status = std::system(command.c_str());
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  // The messages are already copied into text. The path depends only on the process id, so each
  // case reuses it and must leave nothing behind for the next.
  fs::remove_all(out);
  return text.str();
}

TEST(GeneratorRefusals, FailsTheBuildWithAMessageNamingTheFault) {
  const Refusal cases[] = {
      {"reserved_member.proto", "\"hash\" generated for hash collides"},
      {"keyword.proto", "\"register\" generated for register collides"},
      {"list_getter_clash.proto", "\"namesArray\""},
      {"nested_class_clash.proto", "\"A_B\""},
      {"enum_check_clash.proto", "\"KindIsValidValue\""},
      {"unsupported_kind.proto", "field type double is not supported"},
      {"file_scope_extension.proto", "declare extensions inside the scope of their payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    int status = 0;
    const std::string errors = runPlugin(c.file, &status);
    // Both checks matter: a message with exit status zero would not stop a build, and a bare
    // failure could come from an unrelated cause, such as a missing file.
    EXPECT_NE(status, 0);
    EXPECT_NE(errors.find(c.messagePart), std::string::npos) << errors;
  }
}

}  // namespace
