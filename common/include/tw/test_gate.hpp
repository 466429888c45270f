// A seam for tests, which must hold work in progress at a known place whatever the machine's speed.
#pragma once

namespace tw {

// Waits at the FIFO `path` until a writer has opened it and closed it again: a test that opens it for
// writing (without blocking, which succeeds once this side waits) knows the work has come this far, and
// lets it go on by closing it. Returns at once when the FIFO cannot be opened.
void pass_fifo_gate(const char* path);

}  // namespace tw
