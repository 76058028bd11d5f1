#pragma once
// Whether the web views composite their layers with OpenGL. Without a GPU render node,
// GL is the software rasteriser, which composites the whole window again for every
// frame of any change (a level meter, a caret): painting only the changed area costs a
// fraction of that. With a render node, compositing stays on.
//
// Thread: any.
#include <filesystem>

namespace sonvex::shell {

// Whether dri holds a render node (renderD*), as /dev/dri does on a machine with a GPU.
[[nodiscard]] bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace sonvex::shell
