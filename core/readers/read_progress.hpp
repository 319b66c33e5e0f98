// A read's progress, for the process that watches it. A reader in a worker process tells the host
// each part it finished (a page, with the text that page adds) and each step that shows it is still
// moving (an OCR pass, an archive member); the host's deadline counts from the last report, and a
// read cut at the deadline keeps the parts already reported. In the host itself nobody watches and
// the reports cost a null check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexo::readers::progress {

class Watcher {
public:
    virtual ~Watcher() = default;
    virtual void part_done(std::uint64_t done, std::uint64_t total, std::string_view unit, std::string_view text) = 0;
    virtual void still_moving() = 0;
};

// The watcher of this process: a worker installs one for its life (null: nobody watches).
void watch(Watcher* watcher);

// `done` of `total` parts ("pages") are read. `text` is what the latest part adds to the reader's
// text, so that the pieces reported so far, joined in order, are the start of the final text.
void part_done(std::uint64_t done, std::uint64_t total, std::string_view unit, std::string_view text);
// A step finished that is not a part of the text (an OCR pass, an archive member).
void still_moving();

// Where this worker's temporary files go, so that the host can remove what a killed worker left;
// empty in the host (the system's usual folder).
void set_scratch_folder(std::string folder);
const std::string& scratch_folder();

}  // namespace vexo::readers::progress
