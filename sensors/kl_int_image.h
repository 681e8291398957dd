#pragma once
// Helpers on plain integer images (W columns by H rows of 32-bit values, row
// after row). No state, no locks: safe on different buffers from several threads.
// The frame-ring resize, KL_ResizeFrameBuffer, is declared in kl_cam_view.h.
#include <cstdint>

// Clears the one-pixel border; src and dst may be the same image.
void KL_MaskEdges(const int32_t* src, int32_t* dst, int W, int H);

// Box-window morphology on 0/1 masks: mode 1 grow, 0 clean, -1 (or any other) shrink.
// src, dst and work are three different W x H images. Returns the number of
// pixels this call set to 1 in dst.
int KL_GrowOrShrink(const int32_t* src, int32_t* dst, int32_t* work, int rx, int ry, int W, int H, int mode);

// Dashed line (dashes and gaps of 4 samples) from (x0, y0) towards (x1, y1).
void KL_drawLine(int32_t* img, int W, int H, int value, float x0, float y0, float x1, float y1);
