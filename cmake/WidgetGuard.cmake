# au_forbid_widgets(<target>): the target's own sources cannot include Qt Widgets or Qt Gui headers.
# The guard folder shadows the first header that each of those modules includes, and comes before
# every Qt include folder on the command line.
function(au_forbid_widgets target)
    target_include_directories(${target} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/cmake/widget_guard)
endfunction()
