// Pictures of the esports view, drawn at build time beside the other placeholder pictures.
#pragma once

#include <filesystem>

namespace varo::ui_gen {

// One emblem per team slug under <out>/teams/<slug>.webp, made from the slug alone.
void draw_algs_pictures(const std::filesystem::path& out);

}  // namespace varo::ui_gen
