# upd_link_check(TARGET): a program that links every object of the module library TARGET
# (whole archive) with only the libraries TARGET declares. A module that calls into one it
# does not declare, such as one above it, then fails this link, even though every real
# program links both and would hide the call.
set(UPD_LINK_CHECK_MAIN ${CMAKE_BINARY_DIR}/link_check_main.cpp)
file(WRITE ${UPD_LINK_CHECK_MAIN} "int main() { return 0; }\n")

function(upd_link_check target)
  add_executable(link_check_${target} ${UPD_LINK_CHECK_MAIN})
  target_link_libraries(link_check_${target} PRIVATE -Wl,--whole-archive ${target}
                                                     -Wl,--no-whole-archive)
endfunction()
