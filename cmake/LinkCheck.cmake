# upd_link_check(TARGET): a program that links every object of the module library TARGET
# (whole archive) with only the libraries TARGET declares. A module that calls into one it
# does not declare, such as one above it, then fails this link, even though every real
# program links both and would hide the call.
#
# It also keeps a module in its folder: every source of TARGET must lie in the folder whose
# CMakeLists.txt declares it, so the tree shows the libraries as the build has them.
set(UPD_LINK_CHECK_MAIN ${CMAKE_BINARY_DIR}/link_check_main.cpp)
file(WRITE ${UPD_LINK_CHECK_MAIN} "int main() { return 0; }\n")

function(upd_link_check target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${path})
    if(relative MATCHES "^\\.\\./" AND NOT path MATCHES "^${CMAKE_BINARY_DIR}/")
      message(FATAL_ERROR "${target}: ${source} lies outside the module's folder "
                          "${CMAKE_CURRENT_SOURCE_DIR}; move it there or into a module of its own")
    endif()
  endforeach()
  add_executable(link_check_${target} ${UPD_LINK_CHECK_MAIN})
  target_link_libraries(link_check_${target} PRIVATE -Wl,--whole-archive ${target}
                                                     -Wl,--no-whole-archive)
endfunction()
