// The e-paper panel: access, refresh, drawing, and the printf-style console entry.
// Every call but eink_init does nothing while the panel is closed.
#pragma once

#include <cstdint>

int eink_init();
int eink_deinit();
int eink_update(int full);
int eink_update_area(int x, int y, int width, int height);
int get_screen_width();
int get_screen_height();
void eink_set_iv_topleft(int y, int x);
void eink_set_iv_bottomright(int y, int x);

// Formats a message, draws it at the console cursor and refreshes the cells it changed.
int epd_display(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Drawing primitives and refresh variants.
void eink_drawpixel(int x, int y, uint16_t value);
int eink_set_rect(int x, int y, int w, int h, uint16_t value);
void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value);
void eink_drawarea(int x, int y, int w, int h, const uint16_t* image);
void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t* image);
void eink_set_screen(uint16_t value);
void eink_con_area(int x, int y, int w, int h);
int eink_mask(uint32_t a);
int eink_update_area_DU_mode(int x, int y, int w, int h);
int eink_update_area_lut(int x, int y, int w, int h, int lut);
int auto_lut_enable(int enable);
