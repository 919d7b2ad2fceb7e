#pragma once
// Prompt templates: Mustache, where a variable named by an absolute file path
// stands for that file's text (a system message can pull in a notes file).

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// Names of the template's escaping variable tags ({{name}}), in order of
// appearance, repeats included.
std::vector<std::string> get_vars_in_template(std::string_view template_text);

// The name without path separators and dots: a path made into a plain name.
std::string escape_var(std::string_view name);

// Renders the template. Every variable that is an absolute path becomes the
// text of that file (empty when nothing is there); other variables render
// empty. Throws when a path names something that cannot be read as text, or
// when the template is malformed.
std::string render_templated_string(std::string_view template_text);

}  // namespace tavrel
