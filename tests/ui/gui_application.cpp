/*
 * Gives the GUI tests one QApplication that needs no display. The first call to
 * ensureOffscreenApplication registers an environment whose constructor points the XDG directories
 * at a temporary directory, selects the offscreen platform and only then creates the application,
 * since Qt reads these variables from the process environment.
 */
#include "ui/gui_application.h"

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace proctor::testing {
namespace {

class OffscreenApplication final : public ::testing::Environment {
 public:
  // The work is done here because the fixtures register this object from their own SetUp, after
  // GoogleTest has already run the environments' SetUp.
  OffscreenApplication() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "proctor-shell-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the buffer holds the real path afterwards; on failure
    // m_directory stays empty and TearDown removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) {
      m_directory = pattern;
      std::filesystem::create_directory(m_directory / "runtime");
      // The XDG rules want a runtime directory only its owner can enter, and Qt warns about wider
      // permissions.
      chmod((m_directory / "runtime").c_str(), 0700);
      qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString((m_directory / "runtime").string()));
      qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((m_directory / "cache").string()));
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    m_application = std::make_unique<QApplication>(m_argc, m_argv);
  }

  void TearDown() override {
    // The application goes first, while the directory it may still use exists.
    m_application.reset();
    if (!m_directory.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_directory, ignored);
    }
  }

 private:
  // QApplication keeps references to argc and argv, so both live as members declared before it and
  // outlast it.
  int m_argc = 1;
  char m_name[19] = "proctor-shell-test";
  char* m_argv[2] = {m_name, nullptr};
  std::filesystem::path m_directory;
  std::unique_ptr<QApplication> m_application;
};

}  // namespace

void ensureOffscreenApplication() {
  if (QCoreApplication::instance() == nullptr) {
    // GoogleTest owns the environment and tears it down after the last test.
    ::testing::AddGlobalTestEnvironment(new OffscreenApplication);
  }
}

}  // namespace proctor::testing
