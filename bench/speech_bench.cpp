// Markdown to speakable text on agent-like answers of 1 MB and 4 MB: the
// rate in MB/s and how the 4 MB run compares with the 1 MB run (goal: at
// most 5x, i.e. linear). The peer, measured in the same run, is one pass
// that only deletes the marker characters (the least any stripping costs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "speech/text.h"

namespace {

std::string answer(size_t bytes) {
  static const char* parts[] = {
      "## Step %d\n\nThe build **failed** in `src/app.cpp` because of a *missing* include; see "
      "[the log](https://ci.example/run/%d) and ![chart](c.png).\n\n",
      "- [x] fixed the include\n- [ ] rerun the tests\n  + check `ninja -C build`\n1. first\n2. second\n\n",
      "| file | status |\n|---|:--|\n| a.cpp | ok |\n| b.cpp | <b>bad</b> |\n\n",
      "```cpp\nint main() { return %d; }\n```\n\n> quoted :warning: text with a_b and ~~old~~ words\n\n---\n\n",
  };
  std::string out;
  char buf[512];
  for (int i = 0; out.size() < bytes; i++) {
    std::snprintf(buf, sizeof buf, parts[i % 4], i, i);
    out += buf;
  }
  out.resize(bytes);
  return out;
}

template <class F>
double medianSeconds(F f) {
  std::vector<double> runs;
  for (int i = 0; i < 5; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  double secs[2] = {0, 0};
  size_t sizes[2] = {1u << 20, 4u << 20};
  for (int k = 0; k < 2; k++) {
    std::string text = answer(sizes[k]);
    size_t sink = 0;
    double strip = medianSeconds([&] { sink += fl::speech::StripMarkdown(text).size(); });
    double peer = medianSeconds([&] {
      std::string out;
      out.reserve(text.size());
      for (char c : text)
        if (c != '*' && c != '#' && c != '`' && c != '|' && c != '~') out.push_back(c);
      sink += out.size();
    });
    secs[k] = strip;
    double mb = double(sizes[k]) / (1 << 20);
    std::printf("markdown to speech, %.0f MB: %.1f MB/s (%.1f ms); peer (marker deletion only): %.1f MB/s [%zu]\n", mb,
                mb / strip, strip * 1000, mb / peer, sink % 10);
  }
  double ratio = secs[1] / secs[0];
  std::printf("4 MB run / 1 MB run: %.2fx (goal at most 5x: %s)\n", ratio, ratio <= 5 ? "met" : "NOT met");
  return 0;
}
