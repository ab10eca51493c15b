# cpack -G DEB: the two Debian packages, one per install component. `vantriq` holds the game and
# depends on `vantriq-leaderboard`, whose service the game's launcher starts for the player;
# `vantriq-leaderboard` is what a server installs alone. dpkg-shlibdeps finds each one's libraries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantriq)
set(CPACK_PACKAGE_VENDOR "The Vantriq developers")
set(CPACK_PACKAGE_CONTACT "${VANTRIQ_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Installed as into /usr itself (DESTDIR), so that the desktop entry and the units written at
# install time name /usr/bin, not cpack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(VANTRIQ_GAME)
  set(CPACK_COMPONENTS_ALL service game)
else()
  set(CPACK_COMPONENTS_ALL service)
endif()
set(CPACK_COMPONENT_GAME_DEPENDS service)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_GAME_PACKAGE_NAME vantriq)
# Debian's section "games" wants the command in /usr/games, where the launcher would not find the
# service beside it; the game is a program for a graphical desktop.
set(CPACK_DEBIAN_GAME_PACKAGE_SECTION x11)
# The game opens its font by the path it was built with, and the fonts that draw what that font
# has no glyph for (other scripts, emoji) by Debian's paths (sprites/font_fallback.h).
set(CPACK_DEBIAN_GAME_PACKAGE_DEPENDS "fonts-freefont-ttf, fonts-noto-core, fonts-noto-cjk, fonts-symbola")
set(CPACK_COMPONENT_GAME_DESCRIPTION "block-breaking arcade game with an online leaderboard
Steer the paddle, launch the ball and knock out the wall of blocks: three
levels of twelve by ten blocks come round again and again, and a game has
eight balls. A score that beats the player's best goes to the top-30
leaderboard, on the player's own service or on one shared by other players.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME vantriq-leaderboard)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
# Its postinst makes the system user with systemd-sysusers, which one of these provides.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "leaderboard service of the Vantriq game
Keeps the top-30 list of the Vantriq game over HTTP, in SQLite or in
PostgreSQL, and verifies submitted games by playing their replays through the
game's own rules. Includes the board's web page, the admin commands and
systemd units for one machine or for many replicas of one board.")

include(CPack)
