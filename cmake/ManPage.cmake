# Writes a manual page from a tool's own --help texts, so the page never drifts from the
# program: the main --help, then the --help of every verb that it lists (a line of two
# blanks and the verb's name). Run as: cmake -DPROGRAM=... -DNAME=... -DSUMMARY=...
# -DSEE_ALSO=... -DOUT=... -P ManPage.cmake (EMULATOR, its words separated by commas, goes
# in front of PROGRAM when set).
string(REPLACE "," ";" EMULATOR "${EMULATOR}")
function(help_text out)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGN}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} failed (${rc})")
  endif()
  # roff: backslashes doubled, a line that starts with . or ' kept as text.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" title)
help_text(main --help)
set(page ".TH ${title} 1\n.SH NAME\n${NAME} \\- ${SUMMARY}\n.SH SYNOPSIS\n.nf\n${main}.fi\n")
string(REGEX MATCHALL "\n  [a-z]+ " listed "\n${main}")
foreach(line IN LISTS listed)
  string(STRIP "${line}" verb)
  list(APPEND VERBS ${verb})
endforeach()
foreach(verb IN LISTS VERBS)
  help_text(text ${verb} --help)
  string(APPEND page ".SH ${NAME} ${verb}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND page ".SH SEE ALSO\n")
foreach(other IN LISTS SEE_ALSO)
  string(APPEND page ".BR ${other} (1)\n")
endforeach()
file(WRITE "${OUT}" "${page}")
