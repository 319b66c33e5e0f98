// Stored text on its way to a terminal: a document, a file name or a model's answer may hold bytes
// a terminal takes as commands (clear the screen, retitle the window, reorder what follows), so
// every such character is shown as its escape instead.
#pragma once

#include <string>
#include <string_view>

namespace vexo::text {

enum class Layout {
    OneLine,   // a field on a line of its own making: line ends and tabs are escaped too
    KeepLines  // a passage or an answer: line ends and tabs stay, carriage returns do not
};

// The text with every control character (C0 but the layout's, DEL, C1) shown as "\xNN" and every
// bidirectional embedding, override and isolate as "\uNNNN"; anything else unchanged.
std::string shown_on_terminal(std::string_view text, Layout layout = Layout::OneLine);

}  // namespace vexo::text
