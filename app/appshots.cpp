// SPDX-License-Identifier: GPL-3.0-or-later
// The cloning program's windows in the screenshot harness: the main window not ready (red),
// ready (green) and with two targets, both selection windows in both modes and the language
// window, the run panel and the end-of-run messages, on a made-up set of disks.
#include <QCoreApplication>

#include <memory>

#include "app/clmainpagelist.h"
#include "app/runpanel.h"
#include "devices/cldevice.h"
#include "ui/orukmsgdialogutil.h"
#include "ui/screenshotregistry.h"
#include "ui/uistyle.h"

namespace {

using namespace korv;
using namespace korv::app;

// Builds three fixed disks with a live selection and main window, drives them through the calls
// the program itself uses, and saves a picture after each stage. The scenes that need disks make
// their own ShotSetup, so no selection carries over from one to the next. The source callback here
// refreshes the text but starts no size computation, so scenes set the data size by hand after
// choosing a source.
std::unique_ptr<clDisk> ShotDisk(int number, const char* name, uint64_t gib, const char* model, bool rotational) {
  DiskFacts f;
  f.name = name;
  f.devPath = std::string("/dev/") + name;
  f.kind = "disk";
  f.bus = kBusSata;
  f.transport = "sata";
  f.rotational = rotational;
  // The shift turns GiB into bytes: 256 becomes 274877906944.
  f.sizeBytes = gib << 30;
  f.model = model;
  f.identity = std::string("shot-") + name;
  auto d = std::make_unique<clDisk>(f);
  d->SetNumber(number);
  return d;
}

// Members are destroyed in reverse order, so the form goes before the selection it shows, and the
// selection before the lists whose records it points to.
struct ShotSetup {
  clDeviceList disks{DeviceKind::Disk};
  clFunDiskList offered;
  std::unique_ptr<SelectionController> sel;
  std::unique_ptr<FormKorvanthel> form;
  ShotSetup() {
    std::vector<std::unique_ptr<clDisk>> made;
    made.push_back(ShotDisk(0, "sda", 256, "Samsung SSD 870 EVO", false));
    made.push_back(ShotDisk(1, "sdb", 500, "WDC WD5000AAKX", true));
    made.push_back(ShotDisk(2, "sdc", 1000, "ST1000DM010", true));
    for (auto& d : made) {
      // The list takes ownership, so the record is reached through the returned pointer from here
      // on. Disk 0 alone is offered as the system disk.
      auto* raw = static_cast<clDisk*>(disks.Append(std::move(d)));
      offered.OnDiskAdded(*raw, raw->Number() == 0);
    }
    SelectionEnvironment env;
    // diskHoldsPath stays unset, so the eligibility test skips the mount lookup. The fixed 800 GiB
    // counts only while no target disk is chosen.
    env.freeBytes = [](const std::string&) { return uint64_t(800) << 30; };
    sel = std::make_unique<SelectionController>(offered, env);
    form = std::make_unique<FormKorvanthel>(*sel);
    sel->onStatusChanged = [this] { form->UpdateStatus(); };
    sel->onTargetsChanged = [this] { form->RefreshTargets(); };
    sel->onSourceChanged = [this] { form->RefreshSource(); };
    // Status notices are swallowed until this call, so it has to precede the selection calls of
    // the scenes.
    sel->SetInitialised();
    form->ApplyTexts();
  }
};

}  // namespace

KORV_SCREENSHOTS(main_window) {
  ShotSetup s;
  s.form->UpdateStatus();
  ctx.Save(s.form.get(), QStringLiteral("main-red"));
  s.sel->SelectSourceDisk(s.offered.ByNumber(0));
  s.sel->AddTarget(s.offered.ByNumber(1));
  // AddTarget raises no callback; compacting is what makes the form redraw its targets.
  s.sel->CompactTargets();
  // 120 GiB against a 500 GiB target passes the ready check, and the status callback redraws the
  // line before the picture is taken.
  s.sel->SetDataSize(uint64_t(120) << 30);
  ctx.Save(s.form.get(), QStringLiteral("main-green"));
  s.sel->AddTarget(s.offered.ByNumber(2));
  s.sel->CompactTargets();
  s.sel->SetTargetImage("/home/user/Desktop/backup.NDM");
  ctx.Save(s.form.get(), QStringLiteral("main-two-targets"));
  s.form->hide();
}

KORV_SCREENSHOTS(selection_windows) {
  ShotSetup s;
  s.sel->SelectSourceDisk(s.offered.ByNumber(0));
  s.sel->SetDataSize(uint64_t(120) << 30);
  // Declared after the setup, so it is destroyed before the form it is given as parent.
  FormSourceSelector src(*s.sel, {}, {}, s.form.get());
  src.ApplyTexts();
  src.Fill();
  ctx.Save(&src, QStringLiteral("source-disk"));
  src.Combo()->Open();
  ctx.Save(&src, QStringLiteral("source-list"));
  src.Combo()->Close();
  src.hide();
  FormTargetSelector tgt(*s.sel, {}, s.form.get());
  tgt.ApplyTexts();
  tgt.Fill();
  tgt.DiskBox(0)->ClickBox();
  ctx.Save(&tgt, QStringLiteral("target-clone"));
  tgt.EnterImageMode();
  ctx.Save(&tgt, QStringLiteral("target-image"));
  tgt.hide();
}

KORV_SCREENSHOTS(language_window) {
  FormSettings w;
  // Accepts a language choice without writing any settings.
  w.writeLanguage = [](const std::string&) { return true; };
  w.FillLanguages();
  w.ApplyTexts();
  ctx.Save(&w, QStringLiteral("language"));
  w.hide();
}

// The run panel during a copy at about 40 % with a path too long for its line, and the three
// end-of-run messages over the window.
KORV_SCREENSHOTS(run_panel) {
  ShotSetup s;
  s.sel->SelectSourceDisk(s.offered.ByNumber(0));
  s.sel->AddTarget(s.offered.ByNumber(1));
  s.sel->SetDataSize(uint64_t(120) << 30);
  RunPanel& p = *s.form->Run();
  s.form->StartButton()->hide();
  p.Begin();
  p.SetPercent(40.4);
  p.SetPath(QStringLiteral("C:\\Users\\Public\\Documents\\Projects\\Quarterly Reports\\2024\\Archive\\Scans\\"
                           "Department of Finance\\Originals\\Very Long Folder Name For Testing\\invoice-000127.pdf"));
  // The times agree with each other: 14:02:11 plus 12:40 elapsed and 18:55 remaining is 14:33:46,
  // and 760 of 1895 seconds is about 40 percent.
  p.SetStartTime(QStringLiteral("14:02:11"));
  p.SetElapsed(QStringLiteral("00:12:40"));
  p.SetCompletion(QStringLiteral("14:33:46"));
  p.SetRemaining(QStringLiteral("00:18:55"));
  ctx.Save(s.form.get(), QStringLiteral("run-panel"));

  ui::tclMsgDialog dialog;
  if (dialog.Build(ui::MainDialogStyle(), QStringLiteral("Korvanthel"), s.form.get())) {
    const std::u16string folder = u"/home/user/Desktop/Korvanthel_result 12-16-14-02";
    struct End {
      ui::MsgKind kind;
      QString text;
      const char* name;
    } ends[] = {
        {ui::MsgKind::kInfo, ui::Msg(20044), "run-end-20044"},
        {ui::MsgKind::kRunEnd, ui::MsgFormat(20045, {folder}), "run-end-20045"},
        {ui::MsgKind::kRunEnd, ui::MsgFormat(20046, {folder}), "run-end-20046"},
    };
    for (const End& e : ends) {
      dialog.Prepare(e.kind, e.text);
      ctx.Save(dialog.Window(), QString::fromLatin1(e.name));
      // One dialog serves all three messages, so it is hidden before the next Prepare.
      dialog.Window()->hide();
    }
  }
  p.End();
  s.form->hide();
}
