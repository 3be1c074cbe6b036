# --- documentation site --------------------------------------------------------

# The site in site/, built by MkDocs with the Material theme and mkdocstrings
# from mkdocs.yml, strictly: any warning (a broken link or anchor, a page
# left out of the nav, an API object that cannot be loaded) fails the build.
# The API page inspects the compiled module and reads its stubs, so the
# native wheel goes into the site's venv (without dependencies; mkdocstrings
# reads pcmflux_tools from python/). Versions within ranges, so that a new
# major release of any of them cannot break the build unseen.
DOCS_SITE_VENV := .venv/docs-site
DOCS_SITE_DEPS := 'mkdocs>=1.6,<1.7' 'mkdocs-material>=9.5,<10' 'mkdocstrings[python]>=0.26,<2' \
  'selenium>=4.20,<5'

.PHONY: docs docs-check

$(DOCS_SITE_VENV)/bin/python:
	$(PY311) -m venv $(DOCS_SITE_VENV)

docs: $(WHEEL_STAMP) | $(DOCS_SITE_VENV)/bin/python
	$(DOCS_SITE_VENV)/bin/python -m pip install -q $(DOCS_SITE_DEPS)
	$(DOCS_SITE_VENV)/bin/python -m pip install -q --force-reinstall --no-deps $(NATIVE_WHEEL)
	NO_MKDOCS_2_WARNING=1 $(DOCS_SITE_VENV)/bin/mkdocs build --strict --clean

# The built site opened page by page in headless Chromium (Debian's packages,
# installed here when missing if we are root with apt-get): a screenshot of
# every page into build/docs-shots/, and a failure for any image that did
# not load and any internal link or #fragment that leads nowhere.
DOCS_SHOTS := build/docs-shots
CHROMIUM_APT := apt-get install -y -q -o DPkg::Lock::Timeout=600 chromium chromium-driver >/dev/null 2>&1

docs-check: docs
	@{ command -v chromium >/dev/null 2>&1 && command -v chromedriver >/dev/null 2>&1; } || \
	  { [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && \
	    { $(CHROMIUM_APT) || { apt-get update -q >/dev/null 2>&1 && $(CHROMIUM_APT); }; }; } || \
	  { echo "docs-check needs chromium and chromedriver (Debian packages chromium, chromium-driver), and only root with apt-get installs them here"; exit 1; }
	$(DOCS_SITE_VENV)/bin/python tools/docs_browser_check.py site $(DOCS_SHOTS)
