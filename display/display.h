// The text console renderer: draws text in 12 x 22 cells into a 16-bit pixel buffer.
#pragma once

#include <cstdint>

int epb_textfont_init(uint16_t* buffer, unsigned width, unsigned height);
int epd_get_xpoint();
int epd_get_ypoint();
void epd_set_xypoint(int column, int row);
int display_char2fonts(const char* text);
