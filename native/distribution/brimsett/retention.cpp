// Retention: the pure pruning plan and the prune under the distribution
// lock.
//
// The lock excludes only other holders of it: readers and writers take no
// lock. A generation is removed in two steps: it is renamed, inside the
// cohorts directory, to the removal prefix followed by its name (one atomic
// rename, after which no load, pin or writer resolves it), and the renamed
// tree is then removed. A prune killed between or during those steps leaves
// a removal-named tree that the next prune removes before anything else, so
// an interrupted removal never leaves a generation-named half tree behind. A
// tree the removal refuses stays under its removal name; the prune does the
// rest of its work and then raises that refusal.
//
// A reader's marker written after the inspection lands in a generation that
// is no longer active; the reader sees that when it re-reads the root
// manifest, takes its marker back and pins the active generation instead.
// That holds as long as publications take the lock too (the root manifest
// cannot change between a prune's two reads). Completing a generation
// removes its construction marker, so a complete but unpublished generation
// can be pruned; a host that needs more holds the exclusive lock around
// create -> publish and prunes inside it with _exclusive_lock_held=True.
#include "brimsett.hpp"

#include "zentrovel/finally.hpp"

#include <cerrno>
#include <string>

namespace brimsett {
namespace {

py::object plan(py::handle active_manifest_bytes, py::handle listed, py::handle incomplete, py::handle protected_,
                py::handle keep_superseded) {
    py::object budget = nonnegative_int(keep_superseded, zn::text("keep_superseded"));
    py::str active = generation_relative_root(active_manifest_bytes);
    py::list candidates = canonical_generation_relative_roots(listed, zn::text("cohort generation"));
    py::set candidate_set(candidates);
    if (!zn::py_contains(candidate_set, active))
        fail(prefixed("cohort generation listing does not contain the active generation: ", active));
    py::set retained(canonical_generation_relative_roots(incomplete, zn::text("incomplete cohort generation")));
    for (py::handle root : canonical_generation_relative_roots(protected_, zn::text("protected cohort generation")))
        retained.add(root);
    retained.add(active);

    py::list ranked;
    for (py::handle root : candidates)
        if (!zn::py_contains(retained, root)) ranked.append(generation_rank(root));
    zn::check(PyList_Sort(ranked.ptr()));
    zn::check(PyList_Reverse(ranked.ptr()));  // the most recent first

    Py_ssize_t keep = PyLong_AsSsize_t(budget.ptr());
    if (keep == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // a budget beyond any count keeps everything
        keep = PY_SSIZE_T_MAX;
    }
    py::list removed;
    for (Py_ssize_t i = keep; i < static_cast<Py_ssize_t>(ranked.size()); ++i)
        removed.append(py::tuple(ranked[static_cast<size_t>(i)])[3]);
    zn::check(PyList_Sort(removed.ptr()));
    return py::tuple(removed);
}

// The relative path a generation is renamed to before its tree is removed.
py::str removal_path_of(py::handle relative_root) {
    py::str text = zn::py_str(relative_root);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(text.ptr(), '/', 0, length, 1);
    if (slash == -2) throw py::error_already_set();  // a planned root always holds a "/"
    py::str head = zn::steal<py::str>(PyUnicode_Substring(text.ptr(), 0, slash + 1));
    py::str name = zn::steal<py::str>(PyUnicode_Substring(text.ptr(), slash + 1, length));
    return zn::concat_str({head, zn::text(kRemovalPrefix), name});
}

// Renames a planned generation to its removal name inside the cohorts
// directory, never over an existing entry, and flushes the directory.
// False when the generation has gone already.
bool rename_for_removal(const CohortDirectory& cohort, py::handle relative_root, py::handle removal_path) {
    if (!cohort.present()) return false;
    std::string name = zn::fs_bytes(relative_root);
    name = name.substr(name.find('/') + 1);
    std::string target = kRemovalPrefix + name;
    if (!cohort.path.is_none()) {
        // Path form: the host's rename never replaces an existing target there.
        py::object join = facilities().path_join;
        try {
            zn::import_attr("os", "rename")(join(cohort.path, zn::text(name)), join(cohort.path, zn::text(target)));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError)) return false;
            throw;
        }
        return true;
    }
    int fd = cohort.fd.get();
    if (zn::posix::rename_noreplace(fd, name.c_str(), fd, target.c_str()) != 0) {
        int err = errno;
        if (err == ENOENT) return false;
        zn::raise_errno(err, removal_path);
    }
    if (zn::posix::fsync(fd) != 0) zn::raise_errno(errno, zn::text(kCohortDirectory));
    return true;
}

// The refusals of the tree removal met during one prune. A tree the removal
// refuses (a link, a FIFO or an unreadable directory planted in it) stays
// where it is, under its removal name, and the prune goes on with the rest of
// its work; the first refusal is raised once that is done, the later ones in
// its context, so the refusal stays loud without keeping every other
// superseded generation for ever.
class Refusals {
public:
    // Removes a removal-named tree through the pinned data root, then
    // re-proves the data root (a failure of that proof ends the prune).
    // False when the removal refused the tree.
    bool remove(py::handle data, py::handle removal_path) {
        try {
            data.attr("remove_directory_tree")(removal_path, py::arg("missing_ok") = true);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            zn::run_while_handling(e, [&] { assert_unchanged(data); });
            if (first_)
                zn::append_context(first_, e.value());
            else
                first_ = e.value();
            return false;
        }
        assert_unchanged(data);
        return true;
    }
    // Raises the first refusal, if there was one.
    void raise_first() const {
        if (!first_) return;
        PyErr_SetRaisedException(py::object(first_).release().ptr());
        throw py::error_already_set();
    }

private:
    py::object first_;
};

// What interrupted prunes left: every removal-named tree, removed through
// the pinned data root, which is re-proven after each.
void remove_leftovers(py::handle data, Refusals& refusals) {
    py::list leftovers;
    {
        CohortDirectory cohort = anchored_cohort_directory(data);
        leftovers = removal_leftovers_in(cohort);
    }
    for (py::handle leftover : leftovers) refusals.remove(data, leftover);
}

py::object read_active_manifest(py::handle data) {
    return read_file(data, zn::text("manifest.json"), "active manifest.json");
}

// A scope that does nothing: the caller already holds the exclusive lock.
py::object held_lock_scope() { return zn::import_attr("contextlib", "nullcontext")(); }

py::object prune(py::handle base_dir, py::handle keep_superseded, py::handle keep_relative_roots,
                 bool lock_held) {
    py::list removed;
    py::object lock = lock_held ? held_lock_scope()
                                : current("acquire_distribution_lock")(base_dir, py::arg("exclusive") = true);
    zn::with_scope(lock, [&](py::handle) -> py::object {
        return zn::with_scope(pin_root(base_dir), [&](py::handle data) -> py::object {
            Refusals refusals;
            // First what interrupted prunes left behind.
            remove_leftovers(data, refusals);
            // The active manifest.
            py::object active_bytes;
            py::str active;
            try {
                active_bytes = read_active_manifest(data);
                active = generation_relative_root(active_bytes);
            } catch (py::error_already_set& e) {
                if (error_matches(e, current("BrimsettError"))) throw;
                if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
                fail_from(zn::text("cannot prune generations without a readable active manifest.json"), e.value());
            }
            // Listing, budget, protections and incomplete generations,
            // all relative to the pinned data root's own descriptor.
            py::list listing;
            py::list incomplete;
            py::object budget;
            py::set protected_;
            {
                CohortDirectory cohort = anchored_cohort_directory(data);
                listing = generation_roots_in(cohort);
                py::set listed(listing);
                if (!zn::py_contains(listed, active)) fail("active manifest.json does not resolve a present brimsett");
                budget = nonnegative_int(keep_superseded, zn::text("keep_superseded"));
                for (py::handle root :
                     canonical_generation_relative_roots(keep_relative_roots, zn::text("protected cohort generation")))
                    protected_.add(root);
                if (!listing.empty()) incomplete = incomplete_roots_in(cohort, listing);
            }
            // Pin markers of every completed superseded generation.
            py::set incomplete_set(incomplete);
            for (py::handle root : listing) {
                if (zn::py_equal(root, active) || zn::py_contains(incomplete_set, root)) continue;
                bool pinned = false;
                try {
                    py::object generation =
                        data.attr("open_contained_root")(root, py::arg("label") = "completed superseded brimsett");
                    zn::with_scope(generation, [&](py::handle g) -> py::object {
                        pinned = inspect_pin_markers(g);
                        return py::none();
                    });
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_FileNotFoundError))
                        fail_from(prefixed("completed superseded brimsett disappeared while its pin markers were "
                                           "inspected: ",
                                           root),
                                  e.value());
                    if (error_matches(e, current("BrimsettError"))) throw;
                    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))
                        throw;
                    fail_from(prefixed("completed superseded brimsett could not be inspected safely: ", root),
                              e.value());
                }
                if (pinned) protected_.add(root);
            }
            // The plan.
            py::object planned = plan(active_bytes, listing, incomplete, protected_, budget);
            if (py::len(planned) == 0) {
                assert_unchanged(data);
                refusals.raise_first();
                return py::none();
            }
            // The root manifest must still be the one planned on.
            if (!zn::py_equal(read_active_manifest(data), active_bytes))
                fail("active manifest.json changed while superseded generations were planned");
            // Each generation renamed to its removal name relative to
            // the pinned data root's cohorts directory, then its tree removed
            // through the pinned data root, which is re-proven after each step.
            CohortDirectory cohort = anchored_cohort_directory(data);
            for (py::handle root : planned) {
                py::str removal = removal_path_of(root);
                bool renamed = rename_for_removal(cohort, root, removal);
                assert_unchanged(data);
                if (!renamed) continue;  // gone already
                if (refusals.remove(data, removal)) removed.append(root);
            }
            assert_unchanged(data);
            refusals.raise_first();
            return py::none();
        });
    });
    zn::check(PyList_Sort(removed.ptr()));
    return py::tuple(removed);
}

}  // namespace

CohortDirectory anchored_cohort_directory(py::handle data) {
    if (on_windows()) {
        // Path form below the pinned root's path; the pinned root is
        // re-proven after the listing and after every removal.
        zn::call_method(data, "_require_descriptor");
        return open_cohort_directory_by_path(data.attr("path"));
    }
    zn::UniqueFd data_fd = duplicate_root_descriptor(data);
    return open_cohort_directory_at(data_fd.get());
}

void define_retention(py::module_& m) {
    zn::def(m, "plan_generation_pruning",
            Signature{kwonly("active_manifest_bytes"), kwonly("generation_relative_roots"),
                      kwonly("incomplete_relative_roots"), kwonly("protected_relative_roots", py::tuple()),
                      kwonly("keep_superseded", py::int_(1))},
            [](const zn::Named<"active_manifest_bytes", "generation_relative_roots", "incomplete_relative_roots",
                               "protected_relative_roots", "keep_superseded">& a) -> py::object {
                return plan(a.get<"active_manifest_bytes">(), a.get<"generation_relative_roots">(),
                            a.get<"incomplete_relative_roots">(), a.get<"protected_relative_roots">(),
                            a.get<"keep_superseded">());
            },
            "The superseded generations that retention removes: not active, incomplete or protected, and not "
            "among the keep_superseded most recent; sorted.");
    zn::def(m, "prune_superseded_generations",
            Signature{arg("base_dir"), kwonly("keep_superseded", py::int_(1)),
                      kwonly("keep_relative_roots", py::reinterpret_borrow<py::object>(
                                                        reinterpret_cast<PyObject*>(&PyFrozenSet_Type))()),
                      kwonly("_exclusive_lock_held", py::bool_(false))},
            [](Args& a) -> py::object { return prune(a[0], a[1], a[2], zn::truthy(a[3])); },
            "Under the exclusive distribution lock, removes the superseded generations the plan selects and "
            "returns their relative roots, sorted.");
}

}  // namespace brimsett
