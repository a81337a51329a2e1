# SPDX-License-Identifier: GPL-3.0-or-later
# korv_embed_resources(TARGET NAME ID=FILE ...): embeds the files into TARGET at build time as the
# resource table NAME, found at run time by number through platform/resources.h
# (LoadBinResource). A relative FILE is taken from the calling folder. The table registers itself
# when the program starts, so TARGET must be an executable (or an OBJECT library); an id may
# appear once per table. Files made by the build (a program carried by another) are fine: the
# table is generated again whenever one of its files changes.
set(KORV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedResourcesScript.cmake)

function(korv_embed_resources target name)
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "korv_embed_resources: table name '${name}' is not an identifier")
  endif()
  set(entries)
  set(files)
  set(ids)
  foreach(pair ${ARGN})
    if(NOT pair MATCHES "^([0-9]+)=(.+)$")
      message(FATAL_ERROR "korv_embed_resources: '${pair}' is not ID=FILE")
    endif()
    set(id ${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
    if(NOT IS_ABSOLUTE "${file}")
      set(file ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endif()
    if(id IN_LIST ids)
      message(FATAL_ERROR "korv_embed_resources: id ${id} appears twice in table ${name}")
    endif()
    list(APPEND ids ${id})
    list(APPEND files ${file})
    list(APPEND entries "${id}=${file}")
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/korv_resources_${name}.cpp)
  string(REPLACE ";" "|" packed "${entries}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${name} -DENTRIES=${packed} -P ${KORV_EMBED_SCRIPT}
    DEPENDS ${files} ${KORV_EMBED_SCRIPT}
    COMMENT "Embedding resource table ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
