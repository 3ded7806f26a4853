# Runs embed_assets on small folders: a well-formed build output is embedded,
# anything other than one page, one script and one style sheet is refused
# without touching the output file.
#   cmake -DTOOL=<embed_assets> -DWORK=<scratch folder> -P refusals_test.cmake

set(page_ok [=[<!doctype html><script type="module" crossorigin src="/assets/index-a1.js"></script><link rel="stylesheet" crossorigin href="/assets/index-b2.css">]=])

function(make_case name page)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/index.html "${page}")
  file(WRITE ${dir}/assets/index-a1.js "console.log(1)")
  file(WRITE ${dir}/assets/index-b2.css "p{}")
endfunction()

function(expect_refusal name why)
  set(out ${WORK}/${name}.cpp)
  file(WRITE ${out} "untouched")
  execute_process(COMMAND ${TOOL} ${WORK}/${name} ${out} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  file(READ ${out} after)
  if(rc EQUAL 0 OR NOT after STREQUAL "untouched" OR NOT err MATCHES "${why}")
    message(FATAL_ERROR "${name}: expected a refusal matching '${why}', got exit ${rc}, stderr '${err}'")
  endif()
endfunction()

make_case(ok "${page_ok}")
execute_process(COMMAND ${TOOL} ${WORK}/ok ${WORK}/ok.cpp RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ok: exit ${rc}: ${err}")
endif()
file(READ ${WORK}/ok.cpp generated)
foreach(want [["/assets/index-a1.js", asset_]] [["/assets/index-b2.css", asset_]] [["/index.html", asset_]] "'sha256-")
  string(FIND "${generated}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "ok: the generated source lacks ${want}")
  endif()
endforeach()

make_case(extra_file "${page_ok}")
file(WRITE ${WORK}/extra_file/favicon.ico "x")
expect_refusal(extra_file "unexpected: favicon.ico")

make_case(two_scripts "${page_ok}")
file(WRITE ${WORK}/two_scripts/assets/chunk-c3.js "x")
expect_refusal(two_scripts "2 script")

make_case(no_style "${page_ok}")
file(REMOVE ${WORK}/no_style/assets/index-b2.css)
expect_refusal(no_style "0 style sheet")

make_case(unlinked "<!doctype html><link rel=\"stylesheet\" href=\"/assets/index-b2.css\">")
expect_refusal(unlinked "does not link /assets/index-a1.js")

make_case(odd_name "${page_ok}")
file(RENAME ${WORK}/odd_name/assets/index-a1.js "${WORK}/odd_name/assets/index a1.js")
expect_refusal(odd_name "name has characters")

expect_refusal(missing_folder "is not a folder")
