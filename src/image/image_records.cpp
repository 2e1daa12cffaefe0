// The image records put back to their state at program start.
#include "image/image.h"

// For tests and a second run in one process: the file and the copy are released.
void reset_image_records() {
  release_image();  // the block and the file belong to ImageBuffer
  ImageBuffer = {};
  ImageInfo = {};
  ExpectedIdentity = {};
  ChecksumReport = {};
}
