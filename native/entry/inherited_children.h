// Children that the process has before it starts any of its own: those of the
// image that replaced itself with this one (a relaunch keeps the process and
// its children), such as the web engine's processes, which end once their
// connections close. Left alone they would stay zombies for good.
#pragma once

namespace mb {

// Reaps each inherited child by its own id as it ends, on a thread per child,
// so the status of a child that this image starts is never taken. Does nothing
// when there is none; called before the process starts any child.
void reap_inherited_children();

}  // namespace mb
