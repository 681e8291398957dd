// The imaging stage of a capture on a two-camera ifm cluster built from the
// stored configuration (the cameras are not connected: their rings hold
// zero frames, which still make pictures with the work area and the outline).
#include "config/kl_config.h"
#include "model/kl_dim_result.h"
#include "dimensioning/kl_drop_and_clear_dim.h"
#include "retriever/kl_pallet_retriever.h"
#include "sensors/kl_sensor_cluster.h"
#include "tests/common/kl_fake_sudo.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_test_root.h"
#include "tests/common/kl_xml_text.h"
#include "tests/retriever/kl_rig_config.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace pt = boost::property_tree;

namespace {

// No daemon is started: each test calls imagingStage() on its own thread and then looks at the
// files and the links it left.
class ImagingStage : public ::testing::Test {
protected:
    void SetUp() override
    {
        KL_StoreFloorRig();
        retriever.reset(new KL_PalletRetriever(KL_Config::configPath(), 0));
        ASSERT_TRUE(retriever->m_sensorCluster);
        ASSERT_EQ(retriever->m_sensorCluster->views.size(), 2u);
        // A measured item under the cameras, in the slot of capture 8.
        std::unique_lock<boost::shared_mutex> lock(retriever->m_smMutex);
        // This folder name shows up in both places the tests check: the files under
        // /dev/shm/karlon/3/ and the links under /Results/3/.
        retriever->m_slotFolder = "3/";
        KL_DimResult& r = *retriever->m_dimResult;
        r.m_length = 1200;
        r.m_width = 1000;
        r.m_height = 900;
        retriever->m_dimensions.put("Length", "47.0");
    }

    void useDefinition(const std::string& xml)
    {
        // The lock ends with this function, so it is not held when the test goes on to run the
        // stage.
        std::unique_lock<boost::shared_mutex> lock(retriever->m_smMutex);
        // Empty text stands for a capture definition without LowResImages, which is how the tests
        // ask for no pictures.
        retriever->m_captureDefinition = xml.empty() ? pt::ptree() : KL_ParseXmlText(xml);
    }
    // The picture of camera 1 after a stage with the given outline marking.
    std::string pictureWithOutline(const std::string& visible, int code)
    {
        useDefinition("<LowResImages><Markings><ItemOutline Visible=\"" + visible + "\"/></Markings></LowResImages>");
        // The code is the measurement's result: 0 for success, negative in the tests of a failed
        // one. The null pointer means there is no dimensioner to take a point cloud from.
        retriever->imagingStage(code, nullptr);
        return root.read("/dev/shm/karlon/3/KLRemoteImage1.jpg");
    }
    // Returns a copy made under the lock, so the caller can go through the links without holding
    // it.
    pt::ptree tree(pt::ptree KL_StateMachine::*member)
    {
        std::unique_lock<boost::shared_mutex> lock(retriever->m_smMutex);
        return (*retriever).*member;
    }

    KL_TestRoot root;
    KL_FakeSudo sudo;
    std::unique_ptr<KL_PalletRetriever> retriever;
};

}  // namespace

TEST_F(ImagingStage, EveryCameraGetsItsPictureAndLinks)
{
    useDefinition("<LowResImages/>");
    retriever->imagingStage(0, nullptr);

    for (const char* name : {"KLRemoteImage1", "KLRemoteImage2"})
        EXPECT_TRUE(root.exists(std::string("/dev/shm/karlon/3/") + name + ".jpg")) << name;
    const pt::ptree lowRes = tree(&KL_StateMachine::m_lowResImages);
    const pt::ptree images = tree(&KL_StateMachine::m_images);
    ASSERT_EQ(lowRes.size(), 2u);
    ASSERT_EQ(images.size(), 2u);
    int i = 1;
    for (const auto& child : lowRes) {
        EXPECT_EQ(child.first, "LowResImage");
        EXPECT_EQ(child.second.get<std::string>("<xmlattr>.Name"), "KLRemoteImage" + std::to_string(i));
        EXPECT_EQ(child.second.get<std::string>("<xmlattr>.Url"),
                  "/Results/3/KLRemoteImage" + std::to_string(i) + ".jpg");
        ++i;
    }
    EXPECT_EQ(images.front().first, "Image");
    // The first Image and the first LowResImage differ only in their element name; the attributes
    // are the same.
    EXPECT_EQ(images.front().second, lowRes.front().second);
    EXPECT_EQ(tree(&KL_StateMachine::m_trackerImage).get<std::string>("<xmlattr>.Url"),
              "/Results/3/KLRemoteImage1.jpg");
    EXPECT_TRUE(tree(&KL_StateMachine::m_itemPcd).empty());
}

TEST_F(ImagingStage, WithoutLowResImagesNothingIsWrittenAndTheOldLinksGo)
{
    useDefinition("<LowResImages/>");
    retriever->imagingStage(0, nullptr);
    // Shows that the first stage did leave links, so their absence at the end is the work of the
    // second.
    ASSERT_FALSE(tree(&KL_StateMachine::m_images).empty());
    // With the folder gone, a picture found later could only have been written by the second
    // stage.
    boost::filesystem::remove_all(root.path("/dev/shm/karlon/3"));

    useDefinition("");
    retriever->imagingStage(0, nullptr);
    EXPECT_FALSE(root.exists("/dev/shm/karlon/3/KLRemoteImage1.jpg"));
    EXPECT_TRUE(tree(&KL_StateMachine::m_lowResImages).empty());
    EXPECT_TRUE(tree(&KL_StateMachine::m_images).empty());
    EXPECT_TRUE(tree(&KL_StateMachine::m_trackerImage).empty());
}

// The outline is left out only for exactly "false", and always after a
// failed measurement.
TEST_F(ImagingStage, TheOutlineIsDrawnUnlessExactlyFalseOrTheMeasurementFailed)
{
    const std::string without = pictureWithOutline("false", 0);
    // An empty reference would differ from any real picture, and the rows that expect an outline
    // would pass for nothing.
    ASSERT_FALSE(without.empty());
    struct Case {
        const char* visible;
        int code;
        bool drawn;
    } cases[] = {
        {"true", 0, true},
        {"0", 0, true},
        {"False", 0, true},
        {"true", -5, false},
    };
    // Compares the files byte for byte. The zero frames make the rest of the picture the same each
    // time, so a difference means that the outline was drawn.
    for (const Case& c : cases)
        EXPECT_EQ(pictureWithOutline(c.visible, c.code) != without, c.drawn) << c.visible << " " << c.code;
}

TEST_F(ImagingStage, TheTrackerImageFallsBackToCameraOneElseStaysEmpty)
{
    useDefinition("<LowResImages/>");
    KL_SensorCluster& cluster = *retriever->m_sensorCluster;
    // No camera has Id 9, as the stored rig numbers them 1 and 2, so the link falls back to the
    // camera with Id 1.
    cluster.trackerId = 9;
    retriever->imagingStage(0, nullptr);
    EXPECT_EQ(tree(&KL_StateMachine::m_trackerImage).get<std::string>("<xmlattr>.Url"),
              "/Results/3/KLRemoteImage1.jpg");

    // Now neither the tracker's Id 9 nor the fallback Id 1 exists, so the link stays empty. The
    // Ids and their index map are changed together, still pointing at views 0 and 1.
    cluster.sensorIds = {5, 6};
    cluster.idToIndex = {{5, 0}, {6, 1}};
    retriever->imagingStage(0, nullptr);
    EXPECT_TRUE(tree(&KL_StateMachine::m_trackerImage).empty());
    // Pictures are named after the sensor's Id and not its position: the second camera now gives
    // KLRemoteImage6.
    EXPECT_EQ(tree(&KL_StateMachine::m_images).back().second.get<std::string>("<xmlattr>.Name"), "KLRemoteImage6");
}

TEST_F(ImagingStage, ThePointCloudIsExportedOnlyWhenAskedAndExtracted)
{
    KL_DropAndClearDim* dim = retriever->m_dropAndClearDim.get();
    ASSERT_TRUE(dim);
    dim->pointCloudText << "# .PCD v0.7\nPOINTS 0\n";
    // One of two switches: the configuration asks for the export here, and the dimensioner's own
    // exportPointCloud says whether the points were extracted. The stages below need both, and a
    // measurement that succeeded.
    retriever->m_config->m_config.put("Configuration.UnprotectedParameters.ExportPointCloud", "true");
    useDefinition("");

    dim->exportPointCloud = true;
    retriever->imagingStage(-3, dim);
    EXPECT_FALSE(root.exists("/dev/shm/karlon/3/item.pcd")) << "a failed measurement has no point cloud";

    retriever->imagingStage(0, dim);
    EXPECT_EQ(root.read("/dev/shm/karlon/3/item.pcd"), "# .PCD v0.7\nPOINTS 0\n");
    EXPECT_EQ(tree(&KL_StateMachine::m_itemPcd).get<std::string>("Url"), "/Results/3/item.pcd");

    // Capturing starts only now, so the message found below comes from the last stage.
    KL_LogCapture log;
    dim->exportPointCloud = false;
    retriever->imagingStage(0, dim);
    // The link set by the stage before must go, or the results would offer a point cloud of an
    // earlier measurement.
    EXPECT_TRUE(tree(&KL_StateMachine::m_itemPcd).empty());
    EXPECT_NE(log.text().find("The dimensioner is not configured to extract the object's point cloud."),
              std::string::npos);
}
