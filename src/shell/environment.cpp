#include "shell/environment.h"

#include <cstdlib>

void apply_environment_workarounds() {
  // The DMA-BUF renderer costs about 60 ms of start-up and 60 MiB of web-process
  // memory where there is no GPU to share buffers with (virtual displays, many
  // VMs) and breaks rendering on some drivers. The person's own choice wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
}
