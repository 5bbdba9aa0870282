# The layers of the source tree, read by the build and by the layer check
# (check_layers.cmake), so the order is written once.
#
# The folders of core/ in their order of use: a folder includes only the
# folders before it (core/shared, then the top of core/, ...), never one
# after it. kelto_shared is built from the first, kelto_core from the rest,
# so a folder missing here is not built at all.
set(KELTO_CORE_LAYERS
  core/shared
  core
  core/agents
  core/digest
  core/board
  core/reports
  core/notes
  core/summary)

# The programs beside core/, each "tree:what it may include besides its own
# tree": kelto-hook links only kelto_shared; the app sits on all of core/,
# and nothing in core/ knows the app.
set(KELTO_PROGRAM_LAYERS
  hook:core/shared
  app:core)
