# Writes the source file of one mutant: cmake -DMUTANT=name -DSOURCE_DIR=dir
# -DOUTPUT=file -P mutate.cmake. Fails when the piece to replace is not found
# exactly once.
include(${CMAKE_CURRENT_LIST_DIR}/mutants.cmake)

if(NOT DEFINED ${MUTANT}_FROM OR "${${MUTANT}_FROM}" STREQUAL "")
  message(FATAL_ERROR "no mutant ${MUTANT} in mutants.cmake")
endif()
set(from "${${MUTANT}_FROM}")
set(to "${${MUTANT}_TO}")
file(READ "${SOURCE_DIR}/${${MUTANT}_FILE}" text)
string(FIND "${text}" "${from}" first)
string(FIND "${text}" "${from}" last REVERSE)
if(first EQUAL -1)
  message(FATAL_ERROR "mutant ${MUTANT}: ${${MUTANT}_FILE} no longer holds: ${from}")
endif()
if(NOT first EQUAL last)
  message(FATAL_ERROR "mutant ${MUTANT}: ${${MUTANT}_FILE} holds more than once: ${from}")
endif()
string(REPLACE "${from}" "${to}" text "${text}")
file(WRITE "${OUTPUT}.new" "${text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
