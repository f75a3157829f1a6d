// The console font SUN12x22: 256 glyphs of 22 rows of 2 bytes.
#pragma once

struct font_desc {
    int idx;
    const char* name;
    int width;
    int height;
    const void* data;
    int pref;
};

extern const unsigned char fontdata_sun12x22[11264];
extern const struct font_desc font_sun_12x22;
