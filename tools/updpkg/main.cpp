#include <cstdio>
int main() {
    std::fputs("updpkg: not available yet\n", stderr);
    return 2;
}
