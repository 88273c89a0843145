// The GStreamer part of the test helpers: element probes and the start-up environment. Apart
// from test_support.cpp so that tests without GStreamer (the ioctl filter's) can link the rest.
#include "test_support.hpp"

#include <sstream>

#include <gst/gst.h>

void GstEnvironment::SetUp()
{
  gst_init(nullptr, nullptr);
}

std::string missing_element(const std::vector<std::string> &factories)
{
  gst_init(nullptr, nullptr);
  for (const std::string &name : factories) {
    g_autoptr(GstElementFactory) factory = gst_element_factory_find(name.c_str());
    if (factory == nullptr)
      return name;
  }
  return "";
}

bool have_elements(const std::vector<std::string> &factories)
{
  return missing_element(factories).empty();
}

std::vector<std::string> missing_elements(const std::string &launch_text)
{
  std::vector<std::string> missing;
  // A launch text names an element at the start or after "!" (or after a
  // pad reference such as "mux."), the word before its properties.
  std::stringstream words(launch_text);
  std::string word;
  bool expect_element = true;
  while (words >> word) {
    if (word == "!") {
      expect_element = true;
      continue;
    }
    if (expect_element && word.find('=') == std::string::npos && word.find('/') == std::string::npos &&
        word.back() != '.' && !missing_element({word}).empty())
      missing.push_back(word);
    // A new branch begins after a pad reference ending a line ("mux.").
    expect_element = !word.empty() && word.back() == '.';
  }
  return missing;
}
